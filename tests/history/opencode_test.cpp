// OpenCode sessions: the part readers, both storage forms, and their limits.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "history/agents/opencode/store.hpp"
#include "support/temp_home.hpp"
#include "read_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace oc = history::opencode;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

using history_test::run;
// SQL through the real sqlite3 program, as OpenCode's own files would be made.
using history_test::sqlite;
// Makes an SQL string literal by doubling each single quote inside it: it's becomes 'it''s'.
// Without that, a quote in the JSON would end the literal early.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Minifying drops whitespace between tokens, so a stored "[1, 2]  " compares equal to "[1,2]".
std::vector<std::string> texts_of(const std::vector<oc::JsonDoc>& docs) {
  std::vector<std::string> out;
  for (auto& d : docs) out.push_back(simdjson::minify(d.root()));
  return out;
}

// {"t":"<n x's>"} padded to exactly `bytes` bytes.
std::string part_of_size(std::size_t bytes) {
  // The head is six bytes and the tail two, so a size of 10 gives two x's. The size must be at
  // least 8, because the unsigned subtraction would wrap below that.
  std::string head = R"({"t":")", tail = R"("})";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

TEST(OpencodeReaders, PartRowsSkipWhatCannotBeRead) {
  ScratchDir dir("oc-rows");
  fs::path db = dir / "parts.db";
  // The data column has no declared type, so SQLite keeps each value as it was given. Were it
  // TEXT, the number 42 would be stored as text and the row would no longer test a value of
  // another type.
  sqlite(db, "CREATE TABLE part(id TEXT, message_id TEXT, time_created INTEGER, data);\n"
             "INSERT INTO part VALUES('a','m',1,'{\"n\":1}');\n"
             "INSERT INTO part VALUES('b','m',2,NULL);\n"
             "INSERT INTO part VALUES('c','m',3,42);\n"
             "INSERT INTO part VALUES('d','m',4,X'7B7D');\n"
             "INSERT INTO part VALUES('e','m',5,'not json');\n"
             "INSERT INTO part VALUES('f','m',6," + quoted(part_of_size(oc::part_size_cap)) + ");\n" +
             "INSERT INTO part VALUES('g','m',7," + quoted(part_of_size(oc::part_size_cap + 1)) + ");\n" +
             "INSERT INTO part VALUES('h','m',8,'[1, 2]  ');\n");
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT data FROM part WHERE message_id=?1 ORDER BY time_created, id LIMIT ?2", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  // The statement must be reset before it is bound again, since SQLite refuses to bind one that is
  // still being stepped. The bound limit of 512 lies above the eight rows, so what is missing from
  // a result was skipped by the reader.
  auto rows = [&](std::optional<std::size_t> max) {
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, "m", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, 512);
    return texts_of(oc::parse_part_rows(stmt, max));
  };
  // One parser serves both parses, and a second parse overwrites the first document. Each is
  // therefore turned into a string before the next begins.
  simdjson::dom::parser parser;
  std::string at_cap = simdjson::minify(parser.parse(part_of_size(oc::part_size_cap)).value());
  std::string over = simdjson::minify(parser.parse(part_of_size(oc::part_size_cap + 1)).value());
  // Null, a number and a blob are not text; the rows after them are read.
  EXPECT_EQ(rows(oc::part_size_cap), (std::vector<std::string>{R"({"n":1})", at_cap, "[1,2]"}));
  // Without a cap the oversized part comes back, in its place by time. The row that is not JSON
  // stays out either way.
  EXPECT_EQ(rows(std::nullopt), (std::vector<std::string>{R"({"n":1})", at_cap, over, "[1,2]"}));
  // The statement goes first: sqlite3_close refuses to close a connection that still has one open.
  sqlite3_finalize(stmt);
  sqlite3_close(h);
}

TEST(OpencodeReaders, PartFilesAndTheirLimit) {
  ScratchDir dir("oc-files");
  write_file(dir / "a.json", R"({"a":1})");
  write_file(dir / "b.json", "{\"b\":\"\xff\"}");  // not UTF-8
  // With its eight bytes of JSON around the x's this file is eight bytes over the cap. Cut there,
  // the string has no end and the part is dropped.
  write_file(dir / "c.json", R"({"c":")" + std::string(oc::part_size_cap, 'x') + "\"}");
  // Cut at the cap, what is left is still one value followed by blanks.
  write_file(dir / "d.json", R"({"d":4})" + std::string(oc::part_size_cap, ' ') + "x");
  write_file(dir / "e.json", "[]");
  std::vector<fs::path> paths = {dir / "a.json", dir / "b.json", dir / "missing.json", dir / "c.json",
                                 dir / "d.json", dir / "e.json"};
  EXPECT_EQ(texts_of(oc::read_part_files(paths, oc::part_size_cap)),
            (std::vector<std::string>{R"({"a":1})", R"({"d":4})", "[]"}));
  auto whole = texts_of(oc::read_part_files(paths, std::nullopt));
  ASSERT_EQ(whole.size(), 3u);  // d.json is not JSON when read whole
  // The second of the three is c.json, now read to its end: b.json and the missing file leave no
  // gap in the list.
  EXPECT_EQ(whole[1].size(), oc::part_size_cap + 8);
  EXPECT_FALSE(oc::read_json_file(dir / "b.json", std::nullopt));
  EXPECT_FALSE(oc::read_json_file(dir.path(), std::nullopt));
  // A FIFO where a part file should be reads as nothing, at once.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // blocking open would hang the test.
  EXPECT_FALSE(oc::read_json_file(dir / "fifo.json", std::nullopt));
  fs::remove(dir / "fifo.json");

  write_file(dir / "x.JSON", "{}");
  write_file(dir / "y.jsonl", "{}");
  fs::create_directories(dir / "sub");
  // The limit keeps the first three names in order and leaves out d.json and e.json.
  EXPECT_EQ(oc::list_json_files(dir.path(), 3),
            (std::vector<fs::path>{dir / "a.json", dir / "b.json", dir / "c.json"}));
  EXPECT_TRUE(oc::list_json_files(dir / "none", 3).empty());
}

}  // namespace
