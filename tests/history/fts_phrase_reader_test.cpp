// The reader of FTS5's own pages against FTS5 itself, on real SQLite files:
// every match and its instance count as bm25 counts them (xInstCount), and
// the table's totals, over tables grown into many segments at several levels,
// with deletes and updates, long doclists and position lists, several
// columns, and reads split at every rowid; and the tables it must refuse.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "history/fts_phrase_reader.hpp"
#include "history/message_search.hpp"
#include "history/raw_statement.hpp"
#include "support/temp_home.hpp"

namespace fts_phrase_reader_test {

using history::search::FtsPhraseReader;

struct Match {
  std::int64_t rowid;
  std::uint32_t count;
  bool operator==(const Match&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Match& m) { return os << m.rowid << ":" << m.count; }

// instances(t): the row's instance count, as bm25 reads it; totals(t) the
// table's row and token counts.
void instances(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  int n = 0;
  if (int rc = api->xInstCount(fts, &n); rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_int(ctx, n);
}
void totals(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_int64 rows = 0, tokens = 0;
  api->xRowCount(fts, &rows);
  api->xColumnTotalSize(fts, -1, &tokens);
  const std::string text = fmt::format("{} {}", rows, tokens);
  sqlite3_result_text(ctx, text.c_str(), -1, SQLITE_TRANSIENT);
}

class Table {
 public:
  explicit Table(const std::string& declaration) : db_(dir_ / "t.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
    db_.exec("CREATE VIRTUAL TABLE t USING fts5(" + declaration + ")");
    fts5_api* api = history::search::fts5_api_of(db_.getHandle());
    EXPECT_TRUE(api);
    if (!api) return;
    api->xCreateFunction(api, "instances", nullptr, instances, nullptr);
    api->xCreateFunction(api, "totals", nullptr, totals, nullptr);
  }
  SQLite::Database& db() { return db_; }
  void exec(const std::string& sql) { db_.exec(sql); }
  // A row of the given columns, at `rowid` unless it is 0.
  void insert(std::int64_t rowid, const std::vector<std::string>& columns) {
    std::string names = "rowid", marks = "?1";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      SQLite::Statement column(db_, fmt::format("SELECT name FROM pragma_table_info('t') WHERE cid = {}", i));
      column.executeStep();
      names += ", " + column.getColumn(0).getString();
      marks += fmt::format(", ?{}", i + 2);
    }
    SQLite::Statement q(db_, fmt::format("INSERT INTO t({}) VALUES({})", names, marks));
    if (rowid != 0) q.bind(1, rowid);
    for (std::size_t i = 0; i < columns.size(); ++i) q.bind(static_cast<int>(i) + 2, columns[i]);
    q.exec();
  }
  // FTS5's matches of the phrase, with instance counts; its totals.
  std::vector<Match> reference(const std::string& phrase) {
    SQLite::Statement q(db_, "SELECT rowid, instances(t) FROM t WHERE t MATCH ?1 ORDER BY rowid");
    q.bind(1, phrase);
    std::vector<Match> out;
    while (q.executeStep())
      out.push_back({q.getColumn(0).getInt64(), static_cast<std::uint32_t>(q.getColumn(1).getInt())});
    return out;
  }
  std::string reference_totals(const std::string& phrase) {
    SQLite::Statement q(db_, "SELECT totals(t) FROM t WHERE t MATCH ?1 LIMIT 1");
    q.bind(1, phrase);
    return q.executeStep() ? q.getColumn(0).getString() : "";
  }
  // The page ids that hold segment leaves.
  std::vector<std::int64_t> leaves() {
    SQLite::Statement q(db_, "SELECT id FROM t_data WHERE id > 10 ORDER BY id");
    std::vector<std::int64_t> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
    return out;
  }
  int segments() {
    SQLite::Statement q(db_, "SELECT count(DISTINCT id >> 37) FROM t_data WHERE id > 10");
    q.executeStep();
    return q.getColumn(0).getInt();
  }

 private:
  testing_support::ScratchDir dir_{"fts-reader"};
  SQLite::Database db_;
};

std::vector<Match> read(FtsPhraseReader& r, std::int64_t from, std::int64_t to, bool* ok = nullptr) {
  std::vector<Match> out;
  const bool read_ok = r.read(
      from, to,
      [](void* c, const std::int64_t* rowids, const std::uint32_t* counts, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) static_cast<std::vector<Match>*>(c)->push_back({rowids[k], counts[k]});
      },
      &out);
  if (ok) {
    *ok = read_ok;
  } else {
    EXPECT_TRUE(read_ok);
  }
  return out;
}

constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();

// The reader's matches against FTS5's, whole and split: at every rowid in
// and around the matches' span, and as windows between pairs of them.
void expect_reads_as_fts5(Table& t, const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    const std::string phrase = history::search::fts_phrase(word);
    const auto expected = t.reference(phrase);
    auto reader = FtsPhraseReader::open(t.db().getHandle(), "t", phrase);
    ASSERT_TRUE(reader);
    EXPECT_EQ(read(*reader, lowest, highest), expected);
    if (!expected.empty()) {
      EXPECT_EQ(fmt::format("{} {}", reader->rows(), reader->tokens()), t.reference_totals(phrase));
    }
    SQLite::Statement span(t.db(), "SELECT min(rowid), max(rowid) FROM t");
    span.executeStep();
    const std::int64_t low = span.getColumn(0).getInt64(), high = span.getColumn(1).getInt64();
    std::vector<std::int64_t> splits;
    for (std::int64_t at = low - 1; at <= high + 1; at += std::max<std::int64_t>(1, (high - low) / 100))
      splits.push_back(at);
    for (std::size_t i = 0; i < expected.size(); i += 1 + expected.size() / 100)
      splits.insert(splits.end(), {expected[i].rowid, expected[i].rowid + 1});
    for (std::int64_t at : splits) {
      auto below = read(*reader, lowest, at - 1), above = read(*reader, at, highest);
      below.insert(below.end(), above.begin(), above.end());
      ASSERT_EQ(below, expected) << "split at " << at;
    }
    std::mt19937 rng(5);
    for (int w = 0; w < 40 && !expected.empty(); ++w) {
      std::int64_t a = expected[rng() % expected.size()].rowid, b = expected[rng() % expected.size()].rowid;
      if (a > b) std::swap(a, b);
      std::vector<Match> window;
      for (auto& m : expected)
        if (m.rowid >= a && m.rowid <= b) window.push_back(m);
      ASSERT_EQ(read(*reader, a, b), window) << "window " << a << " to " << b;
    }
  }
}

const std::vector<std::string> words = {
    "the", "The", "THE", "function", "unction", "FUNCTION", "aaa", "aaaa", "aaaaaaa", "äöü", "ÄÖÜ", "Ωμέγα", "测试数据",
    "试数据", "😀😃😄", "😃😄x", "a\"b", "absent", "zzz", "the func"};

std::string text_of(std::mt19937& rng) {
  static const char* const parts[] = {"the", "The", "function", "FUNCTION(x)", "aaaaaaa", "aaaa", "ÄÖÜäöü",
                                      "Ωμέγα", "测试数据", "😀😃😄x", "a\"b", "filler", "thethe", "the func",
                                      "w1x1", "unction"};
  std::string text;
  for (unsigned i = 0, n = 1 + rng() % 7; i < n; ++i) text += std::string(i ? " " : "") + parts[rng() % 16];
  return text;
}

struct Case {
  const char* name;
  const char* declaration;
  void (*build)(Table&);
};

const Case cases[] = {
    // Small pages and eager merging: many segments on several levels, terms
    // first and last on their pages, doclists over many pages.
    {"many segments at several levels", "x, tokenize='trigram'",
     [](Table& t) {
       t.exec("INSERT INTO t(t, rank) VALUES('pgsz', 64); INSERT INTO t(t, rank) VALUES('automerge', 2)");
       std::mt19937 rng(1);
       for (int tx = 0; tx < 120; ++tx) {
         t.exec("BEGIN");
         for (int i = 0; i < 1 + static_cast<int>(rng() % 9); ++i) t.insert(0, {text_of(rng)});
         t.exec("COMMIT");
       }
       EXPECT_GT(t.segments(), 3);
     }},
    // Rows deleted and changed in later transactions: delete entries in newer
    // segments hide the older ones; a row deleted and written again in one
    // transaction keeps its new positions beside the delete flag.
    {"deletes and updates", "x, tokenize='trigram'",
     [](Table& t) {
       t.exec("INSERT INTO t(t, rank) VALUES('pgsz', 64); INSERT INTO t(t, rank) VALUES('automerge', 0)");
       std::mt19937 rng(2);
       for (int tx = 0; tx < 40; ++tx) {
         t.exec("BEGIN");
         for (int i = 0; i < 10; ++i) t.insert(0, {text_of(rng)});
         t.exec("COMMIT");
       }
       for (int tx = 0; tx < 30; ++tx) {
         t.exec("BEGIN");
         for (int i = 0; i < 5; ++i) {
           const auto id = static_cast<std::int64_t>(1 + rng() % 400);
           t.exec(fmt::format("DELETE FROM t WHERE rowid = {}", id));
           if (rng() % 2) t.insert(id, {text_of(rng)});
         }
         t.exec("COMMIT");
       }
       t.exec("INSERT INTO t(t, rank) VALUES('automerge', 4)");
       t.exec("BEGIN");
       t.exec("DELETE FROM t WHERE rowid IN (SELECT rowid FROM t WHERE rowid % 3 = 0)");
       t.exec("COMMIT");
     }},
    // Position lists longer than a page, doclists of one term over hundreds of
    // pages, rowids far apart (deltas of several bytes), merged into one segment.
    {"long lists, one segment", "x, tokenize='trigram'",
     [](Table& t) {
       t.exec("INSERT INTO t(t, rank) VALUES('pgsz', 64)");
       std::mt19937 rng(3);
       t.exec("BEGIN");
       for (int i = 0; i < 300; ++i) {
         std::string text = text_of(rng);
         if (i % 50 == 7) text += " " + std::string(3000, 'a') + " the " + std::string(500, 'e');
         t.insert(1 + static_cast<std::int64_t>(i) * (i % 2 ? 1 : 100003), {text});
       }
       t.exec("COMMIT");
       t.exec("INSERT INTO t(t) VALUES('optimize')");
       EXPECT_EQ(t.segments(), 1);
     }},
    // Default pages, several segments of a few thousand rows.
    {"default pages", "x, tokenize='trigram'",
     [](Table& t) {
       std::mt19937 rng(4);
       for (int tx = 0; tx < 6; ++tx) {
         t.exec("BEGIN");
         for (int i = 0; i < 500; ++i) t.insert(0, {text_of(rng)});
         t.exec("COMMIT");
       }
     }},
    // Several columns: each starts its positions with a column marker.
    {"three columns", "a, b, c, tokenize = \"trigram case_sensitive 0\"",
     [](Table& t) {
       t.exec("INSERT INTO t(t, rank) VALUES('pgsz', 128)");
       std::mt19937 rng(5);
       for (int tx = 0; tx < 20; ++tx) {
         t.exec("BEGIN");
         for (int i = 0; i < 20; ++i) t.insert(0, {rng() % 3 ? text_of(rng) : "", text_of(rng), text_of(rng)});
         t.exec("COMMIT");
       }
     }},
    // The tokenizer's own arguments: case kept, so "The" is not "the".
    {"case-sensitive tokenizer", "x, tokenize='trigram case_sensitive 1'",
     [](Table& t) {
       t.exec("INSERT INTO t(t, rank) VALUES('pgsz', 64)");
       std::mt19937 rng(6);
       for (int tx = 0; tx < 30; ++tx) {
         t.exec("BEGIN");
         for (int i = 0; i < 8; ++i) t.insert(0, {text_of(rng)});
         t.exec("COMMIT");
       }
     }},
    // Nothing written yet, and every row deleted again.
    {"empty table", "x, tokenize='trigram'", [](Table&) {}},
    {"every row deleted", "x, tokenize='trigram'",
     [](Table& t) {
       std::mt19937 rng(7);
       for (int i = 0; i < 50; ++i) t.insert(0, {text_of(rng)});
       t.exec("DELETE FROM t");
     }},
};

TEST(FtsPhraseReader, ReadsAsFts5Matches) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table t(c.declaration);
    c.build(t);
    expect_reads_as_fts5(t, words);
  }
}

// The tables and phrases it does not know are refused, so that the search
// walks them through FTS5.
TEST(FtsPhraseReader, RefusesWhatItDoesNotKnow) {
  struct Refused {
    const char* name;
    const char* declaration;
    const char* change;  // run after a row is written
    const char* phrase;
  };
  const Refused refused[] = {
      {"other tokenizer", "x", "", "\"the\""},
      {"detail column", "x, tokenize='trigram', detail=column", "", "\"the\""},
      {"no sizes", "x, tokenize='trigram', columnsize=0", "", "\"the\""},
      {"prefix index", "x, tokenize='trigram', prefix='2'", "", "\"the\""},
      {"another format version", "x, tokenize='trigram'", "UPDATE t_config SET v = 5 WHERE k = 'version'", "\"the\""},
      {"structure with more than it knows", "x, tokenize='trigram'",
       "UPDATE t_data SET block = block || x'00' WHERE id = 10", "\"the\""},
      {"averages with more than it knows", "x, tokenize='trigram'",
       "UPDATE t_data SET block = block || x'05' WHERE id = 1", "\"the\""},
      {"phrase of two characters", "x, tokenize='trigram'", "", "\"th\""},
      {"not one quoted phrase", "x, tokenize='trigram'", "", "the"},
      {"phrase with a NUL", "x, tokenize='trigram'", "", "\"th\0e\""},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    Table t(r.declaration);
    t.insert(0, {"the the"});
    if (*r.change) t.exec(r.change);
    const std::string phrase = std::string(r.name) == "phrase with a NUL" ? std::string("\"th\0e\"", 6) : r.phrase;
    EXPECT_FALSE(FtsPhraseReader::open(t.db().getHandle(), "t", phrase));
  }
  // A column with an option after its name.
  {
    Table t("x, y UNINDEXED, tokenize='trigram'");
    EXPECT_FALSE(FtsPhraseReader::open(t.db().getHandle(), "t", "\"the\""));
  }
}

// A page that does not parse ends the read with a failure, whatever it is:
// each leaf the term's doclist runs over, cut short or with a byte changed.
TEST(FtsPhraseReader, BadPagesFailTheRead) {
  Table t("x, tokenize='trigram'");
  t.exec("INSERT INTO t(t, rank) VALUES('pgsz', 64)");
  t.exec("BEGIN");
  for (int i = 0; i < 200; ++i) t.insert(0, {i % 10 == 3 ? "the " + std::string(300, 'a') : "the filler"});
  t.exec("COMMIT");
  const auto expected = t.reference("\"aaa\"");
  int failed = 0, checked = 0;
  for (std::int64_t leaf : t.leaves()) {
    SQLite::Statement get(t.db(), "SELECT block FROM t_data WHERE id = ?1");
    get.bind(1, leaf);
    get.executeStep();
    const std::string original = get.getColumn(0).getString();
    for (std::size_t cut : {std::size_t{3}, original.size() / 2}) {
      SQLite::Statement put(t.db(), "UPDATE t_data SET block = ?2 WHERE id = ?1");
      put.bind(1, leaf);
      put.bindNoCopy(2, original.data(), static_cast<int>(cut));
      put.exec();
      auto reader = FtsPhraseReader::open(t.db().getHandle(), "t", "\"aaa\"");
      ASSERT_TRUE(reader);
      bool ok = true;
      auto got = read(*reader, lowest, highest, &ok);
      ++checked;
      // A cut page is either one the doclist does not reach, read as before, or a failure.
      if (!ok) {
        ++failed;
      } else {
        EXPECT_EQ(got, expected) << "leaf " << leaf << " cut at " << cut;
      }
    }
    SQLite::Statement put(t.db(), "UPDATE t_data SET block = ?2 WHERE id = ?1");
    put.bind(1, leaf);
    put.bindNoCopy(2, original.data(), static_cast<int>(original.size()));
    put.exec();
  }
  EXPECT_GT(failed, 10) << checked;
}

}  // namespace fts_phrase_reader_test
