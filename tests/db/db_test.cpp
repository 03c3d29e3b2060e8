// The application database on real files, checked with the real sqlite3 tool.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "helpers.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

// ASSERT_* works only in functions returning void, so a failed opening is recorded with
// EXPECT_TRUE and comes back as a null pointer. Callers must test the result before using it.
std::shared_ptr<db::Db> open(const fs::path& path) {
  auto opened = db::Db::open_with_schema(path);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
  return opened ? *opened : nullptr;
}

// getline leaves no empty last entry for a closing newline: "a\nb\n" gives {"a", "b"}, and empty
// text gives an empty list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Reads the first column of the first row, so the SQL must yield a row, as a count(*) does even on
// an empty table. The statement is declared after the lock and so is finalized before the lock is
// let go.
std::int64_t count(db::Db& db, const std::string& sql) {
  auto locked = db.lock();
  SQLite::Statement q(locked.conn(), sql);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// Takes the lock for this call alone. The text may hold several statements separated by
// semicolons; an error is thrown as SQLite::Exception.
void exec(db::Db& db, const std::string& sql) {
  auto locked = db.lock();
  locked.conn().exec(sql);
}

TEST(AppDb, OpeningCreatesTheWholeSchemaInWalMode) {
  ScratchDir dir("db-open");
  auto path = dir / "app.db";
  auto handle = open(path);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(fs::exists(path));

  // The two filters drop what SQLite makes by itself: its automatic indexes and sqlite_sequence,
  // and the shadow tables behind the full-text index. In LIKE the underscore stands for exactly
  // one character, so messages_fts itself does not match 'messages_fts_%' and stays in the list.
  auto objects = lines(dbtest::sqlite3(
      path, "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
            "AND name NOT LIKE 'messages_fts_%' ORDER BY type, name;\n"));
  // The order is that of the query, by type and then by name. A table, index or trigger added to
  // the schema must be put in at its sorted place, or this comparison fails.
  std::vector<std::string> expected = {
      "index idx_memory_scope", "index idx_pending_memory_scope", "index idx_plan_reviews_session",
      "index idx_session_archives_workspace", "index idx_session_messages_last", "index idx_session_messages_tail",
      "index idx_sessions_workspace", "index idx_usage_ledger_ts",
      "table accepted_internal_frames", "table fts_state", "table granted_roots", "table memory_entries",
      "table messages_fts", "table meta", "table pending_memory_writes", "table plan_reviews",
      "table plugin_kv", "table session_archives", "table session_efforts", "table session_messages",
      "table session_models", "table session_providers", "table sessions", "table usage_ledger",
      "table web_devices", "table workspaces", "trigger session_messages_ad", "trigger session_messages_ai",
      "trigger session_messages_au"};
  EXPECT_EQ(objects, expected);

  // These three clauses carry behaviour the cascade test relies on: trigram indexing finds
  // substrings of three characters, the index takes its content from session_messages, and deletes
  // pass from a session to its rows.
  auto schema = dbtest::sqlite3(path, ".schema\n");
  EXPECT_NE(schema.find("tokenize='trigram'"), std::string::npos);
  EXPECT_NE(schema.find("content='session_messages'"), std::string::npos);
  EXPECT_NE(schema.find("ON DELETE CASCADE"), std::string::npos);
  // WAL mode is recorded in the database file, so a separate process sees it too, unlike the
  // settings read further down.
  EXPECT_EQ(dbtest::sqlite3(path, "PRAGMA journal_mode;\n"), "wal\n");

  // Every migrated column is present from the start.
  auto columns = dbtest::sqlite3(path,
                                 "SELECT group_concat(name) FROM pragma_table_info('workspaces');\n"
                                 "SELECT count(*) FROM pragma_table_info('sessions') WHERE name='accepted_frames_signature';\n");
  EXPECT_EQ(columns, "id,path,name,last_opened_at,sort_order,group_id,meta,kind,parent_id\n1\n");

  // The connection settings hold on this connection.
  auto locked = handle->lock();
  // Foreign keys, synchronous and the busy timeout belong to one connection and are not all kept
  // in the file. They have to be asked for through the handle; the sqlite3 tool would report its
  // own values.
  SQLite::Statement fk(locked.conn(), "PRAGMA foreign_keys");
  ASSERT_TRUE(fk.executeStep());
  EXPECT_EQ(fk.getColumn(0).getInt(), 1);
  SQLite::Statement sync(locked.conn(), "PRAGMA synchronous");
  ASSERT_TRUE(sync.executeStep());
  EXPECT_EQ(sync.getColumn(0).getInt(), 1);  // NORMAL
  SQLite::Statement busy(locked.conn(), "PRAGMA busy_timeout");
  ASSERT_TRUE(busy.executeStep());
  EXPECT_EQ(busy.getColumn(0).getInt(), 5000);
}

// A new file is written from the bytes of one built with the migrated columns
// written into its statements; SQLite must keep the very text that adding
// them one by one leaves (an empty file in place takes that way), so that both
// kinds of file read alike.
TEST(AppDb, ANewFileHoldsTheStatementsThatMigratingColumnByColumnLeaves) {
  ScratchDir dir("db-whole");
  auto built = dir / "built.db";
  auto migrated = dir / "migrated.db";
  // The zero-length file has to exist before the opening, since its presence is what leads to the
  // column-by-column way. The other path is left missing.
  testing_support::write_file(migrated, "");
  ASSERT_TRUE(open(built));
  ASSERT_TRUE(open(migrated));
  const std::string listing =
      "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid;\n"
      "PRAGMA user_version;\nPRAGMA application_id;\nPRAGMA page_size;\nPRAGMA encoding;\nPRAGMA auto_vacuum;\n"
      "PRAGMA journal_mode;\n";
  auto from_built = dbtest::sqlite3(built, listing);
  // parent_id is one of the migrated columns. Finding it here shows that the listing really holds
  // the full schema, so two equally empty listings could not pass.
  EXPECT_NE(from_built.find("parent_id TEXT"), std::string::npos) << from_built;
  EXPECT_EQ(from_built, dbtest::sqlite3(migrated, listing));
  EXPECT_EQ(dbtest::sqlite3(built, "PRAGMA integrity_check;\n"), "ok\n");
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which then fails the comparison with the image.
std::string db_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The bytes a new file is written from were made by the build; they must be
// what the schema's statements build with this library now, or a file made
// from them would hold another schema than the one the code reads.
TEST(AppDb, ANewFileIsTheFileTheSchemaBuildsByteForByte) {
  ScratchDir dir("db-image");
  auto built = dir / "built.db";
  ASSERT_TRUE(db::schema::write_whole(built));
  const auto& image = db::schema::kNewFileImage;
  // The image is stored as pieces, and whatever no piece covers stays zero from this fill. The
  // pieces' data lie end to end in image.bytes, so the source moves on by each length while the
  // target comes from the offset. With pieces of 10 bytes at 0 and 20 bytes at 4096, the second is
  // read from source position 10 and written at 4096.
  std::string bytes(image.size, '\0');
  const char* from = image.bytes;
  for (std::uint32_t i = 0; i < image.piece_count; ++i) {
    // The end of the piece is checked before the copy, and ASSERT leaves the test, so copy_n
    // cannot write past the buffer.
    ASSERT_LE(std::size_t(image.pieces[i].offset) + image.pieces[i].length, bytes.size());
    std::copy_n(from, image.pieces[i].length, bytes.begin() + image.pieces[i].offset);
    from += image.pieces[i].length;
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files; the sizes
  // are shown instead.
  EXPECT_TRUE(bytes == db_file_bytes(built)) << "the image is stale: " << bytes.size() << " bytes against "
                                          << db_file_bytes(built).size();

  // What the opening writes under the name, synced and in WAL mode, is those
  // bytes until something is stored in it.
  auto opened = dir / "app.db";
  {
    // The inner block drops the handle before the file is read back, so the comparison looks at
    // the file after this test has finished with it.
    auto handle = open(opened);
    ASSERT_TRUE(handle);
  }
  EXPECT_TRUE(db_file_bytes(opened) == bytes);
  EXPECT_EQ(dbtest::sqlite3(opened, "PRAGMA journal_mode;\n"), "wal\n");
}

// The nine are five in workspaces and one each in sessions, web_devices, usage_ledger and
// accepted_internal_frames. Each table gets one row before the opening, because only existing rows
// show which default an added column takes.
TEST(AppDb, AnOlderFileGainsTheNineColumnsWithTheirDefaultsAndReopeningChangesNothing) {
  ScratchDir dir("db-migrate");
  auto path = dir / "app.db";
  dbtest::sqlite3(path, std::string(dbtest::kOlderSchema) + R"sql(
INSERT INTO workspaces VALUES ('w1', '/old', 'old', 7);
INSERT INTO sessions (engine, session_id, workspace_path, file_path, file_size, file_mtime_ms)
  VALUES ('claude', 's1', '/old', '/old/t.jsonl', 1, 2);
INSERT INTO web_devices VALUES ('d1', 'ua', 1, 2, NULL);
INSERT INTO usage_ledger (ts, engine) VALUES (5, 'codex');
INSERT INTO accepted_internal_frames VALUES ('claude', 's1', 'h');
)sql");
  ASSERT_TRUE(open(path));
  auto after = dbtest::sqlite3(path,
                               "SELECT sort_order IS NULL, group_id IS NULL, meta IS NULL, kind IS NULL, "
                               "parent_id IS NULL FROM workspaces;\n"
                               "SELECT quote(accepted_frames_signature) FROM sessions;\n"
                               "SELECT name IS NULL FROM web_devices;\n"
                               "SELECT reports FROM usage_ledger;\n"
                               "SELECT quote(workspace_path) FROM accepted_internal_frames;\n");
  // One line per query: the five workspace columns are NULL, the signature is an empty string, the
  // device name is NULL, reports is 1, and the frame's workspace path is an empty string. The
  // third line's 1 answers IS NULL, while the fourth is the stored value. quote() prints '' for
  // empty text and NULL for null, so the two cannot be mistaken.
  EXPECT_EQ(after, "1|1|1|1|1\n''\n1\n1\n''\n");

  // The dump is taken after the first opening, so it already includes the migration. An equal dump
  // after the second opening shows that neither schema nor rows were touched again.
  auto dump = dbtest::sqlite3(path, ".dump\n");
  ASSERT_TRUE(open(path));
  EXPECT_EQ(dbtest::sqlite3(path, ".dump\n"), dump);
}

TEST(AppDb, AWriteWaitsForAnotherProcessThroughTheBusyTimeoutThenFailsAndTheHandleStaysUsable) {
  ScratchDir dir("db-busy");
  auto path = dir / "app.db";
  auto handle = open(path);
  ASSERT_TRUE(handle);

  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. The SELECT runs
  // after it, so seeing 'held' proves the lock is taken before the timing starts.
  dbtest::Interactive other({"sqlite3", path.string()});
  other.send("BEGIN IMMEDIATE;\nSELECT 'held';\n");
  ASSERT_TRUE(other.wait_for("held"));

  auto start = std::chrono::steady_clock::now();
  auto granted = handle->grant_root("/somewhere");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(granted.has_value());
  EXPECT_NE(granted.error().find("locked"), std::string::npos) << granted.error();
  // The busy timeout is 5000 ms; the bound of 4500 leaves some room for timing while still telling
  // a real wait from an immediate failure.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  // Reads go on while the other process writes.
  EXPECT_TRUE(handle->list_granted_roots().has_value());

  other.send("COMMIT;\n");
  EXPECT_EQ(other.finish(), 0);
  ASSERT_TRUE(handle->grant_root("/somewhere").has_value());
  // The single entry comes from the second call: the attempt that timed out left no row behind.
  EXPECT_EQ(handle->list_granted_roots().value(), std::vector<std::string>{"/somewhere"});
}

TEST(AppDb, OpeningWaitsForAnotherProcessHoldingTheFile) {
  ScratchDir dir("db-busy-open");
  auto path = dir / "app.db";
  // A file in the rollback journal mode, locked whole by another process: the
  // switch to WAL on opening waits for it like every other statement.
  dbtest::Interactive other({"sqlite3", path.string()});
  // CREATE TABLE commits on its own, so the file has content before it is locked. In rollback
  // journal mode an exclusive transaction shuts out readers as well as writers, so the opening
  // cannot get past it early.
  other.send("CREATE TABLE t(x);\nBEGIN EXCLUSIVE;\nINSERT INTO t VALUES(1);\nSELECT 'held';\n");
  ASSERT_TRUE(other.wait_for("held"));
  // The release comes after 500 ms, well inside the 5000 ms busy timeout, so the opening has to
  // wait but should not run out of time.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    other.send("COMMIT;\n");
  });
  auto handle = open(path);
  // The join comes before any check and before finish(): the thread uses `other` by reference, and
  // destroying a thread that is still joinable ends the whole process.
  release.join();
  EXPECT_TRUE(handle);
  EXPECT_EQ(other.finish(), 0);
}

// Inserts the session row first, because a message without its session is refused by the foreign
// key. Messages get seq 0, 1, 2 and so on in the order of texts, and one fts_state row completes
// the set.
void add_session(db::Db& db, const std::string& id, const std::vector<std::string>& texts) {
  auto locked = db.lock();
  SQLite::Statement s(locked.conn(),
                      "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms) "
                      "VALUES('claude', ?1, '/w', '/w/t', 1, 1)");
  s.bind(1, id);
  s.exec();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SQLite::Statement m(locked.conn(),
                        "INSERT INTO session_messages(engine, session_id, seq, role, text) VALUES('claude', ?1, ?2, 'user', ?3)");
    m.bind(1, id);
    m.bind(2, static_cast<std::int64_t>(i));
    m.bind(3, texts[i]);
    m.exec();
  }
  SQLite::Statement f(locked.conn(),
                      "INSERT INTO fts_state VALUES('claude', ?1, 1, 1, 'v1', 1)");
  f.bind(1, id);
  f.exec();
}

// The added double quotes make the term a phrase, so spaces or words such as OR are not read as
// query syntax; the term must hold no double quote itself. With trigram indexing it also needs at
// least three characters to match.
std::int64_t hits(db::Db& db, const std::string& term) {
  auto locked = db.lock();
  SQLite::Statement q(locked.conn(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1");
  q.bind(1, "\"" + term + "\"");
  q.executeStep();
  return q.getColumn(0).getInt64();
}

TEST(AppDb, SessionRowsCascadeOnDeleteButNotOnUpsert) {
  ScratchDir dir("db-cascade");
  auto handle = open(dir / "app.db");
  ASSERT_TRUE(handle);
  // The Chinese text becomes seq 0 and the English one seq 1. The later UPDATE touches only seq 0,
  // so "english" stays findable until the session is deleted.
  add_session(*handle, "s1", {"我们今天讨论数据库迁移的问题", "plain english words"});
  exec(*handle,
       "INSERT INTO plan_reviews(plan_id, engine, session_id, workspace_path, revision, content, content_hash, "
       "review_kind, status, created_at, updated_at) VALUES('p', 'claude', 's1', '/w', 1, 'c', 'h', 'k', 's', 1, 1);"
       "INSERT INTO session_models VALUES('claude', 's1', 'm', 1);"
       "INSERT INTO accepted_internal_frames VALUES('claude', 's1', 'h', '/w');"
       "INSERT INTO session_archives VALUES('claude', 's1', '/w', '{}', 1);");

  // A Chinese substring of three characters inside a longer run is found.
  EXPECT_EQ(hits(*handle, "数据库"), 1);
  EXPECT_EQ(hits(*handle, "english"), 1);

  // The scanner's upsert changes the row in place: nothing hanging on it goes.
  exec(*handle,
       "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, title) "
       "VALUES('claude', 's1', '/w', '/w/t', 2, 2, 'new') ON CONFLICT(engine, session_id) DO UPDATE SET "
       "file_size=excluded.file_size, title=excluded.title");
  EXPECT_EQ(count(*handle, "SELECT count(*) FROM session_messages"), 2);
  EXPECT_EQ(count(*handle, "SELECT count(*) FROM fts_state"), 1);
  EXPECT_EQ(hits(*handle, "数据库"), 1);

  // Changing a message's text leaves only the new text findable.
  exec(*handle, "UPDATE session_messages SET text='完全不同的内容' WHERE seq=0");
  EXPECT_EQ(hits(*handle, "数据库"), 0);
  EXPECT_EQ(hits(*handle, "不同的"), 1);

  // The delete reaches session_messages through the cascade, and the delete trigger there clears
  // the index. The two searches below test that last step, which counting message rows would not
  // show.
  exec(*handle, "DELETE FROM sessions WHERE session_id='s1'");
  EXPECT_EQ(count(*handle, "SELECT count(*) FROM session_messages"), 0);
  EXPECT_EQ(count(*handle, "SELECT count(*) FROM fts_state"), 0);
  EXPECT_EQ(hits(*handle, "english"), 0);
  EXPECT_EQ(hits(*handle, "不同的"), 0);
  // Their owners delete these explicitly.
  for (const char* table : {"plan_reviews", "session_models", "accepted_internal_frames", "session_archives"})
    EXPECT_EQ(count(*handle, std::string("SELECT count(*) FROM ") + table), 1) << table;

  // A message needs its session row.
  auto locked = handle->lock();
  // Nothing in sessions has the id 'nobody', so the foreign key rejects the row and the library
  // throws.
  EXPECT_THROW(locked.conn().exec("INSERT INTO session_messages(engine, session_id, seq, role, text) "
                                  "VALUES('claude', 'nobody', 0, 'user', 'x')"),
               SQLite::Exception);
}

// REPLACE deletes the conflicting row first, and the cascades of a sessions row
// would take its messages and index entries with it: no writer may use it.
TEST(AppDb, NoStatementInTheSourcesUsesInsertOrReplace) {
  std::vector<std::string> offenders;
  // Walks every regular file below src whatever its extension, so the phrase counts in a comment
  // as well as in a statement.
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(ORVANE_SOURCE_DIR) / "src")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    auto text = ss.str();
    // Upper-casing finds the phrase in any letter case. The cast to unsigned char is needed
    // because toupper is undefined for negative values, which bytes of UTF-8 text can be where
    // char is signed.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (text.find("OR REPLACE") != std::string::npos) offenders.push_back(entry.path().string());
  }
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(offenders.empty()) << offenders.front();
}

TEST(AppDb, TransactionsRollBackWhenDroppedAndTheLockIsFreeAfterAFailure) {
  ScratchDir dir("db-tx");
  auto handle = open(dir / "app.db");
  ASSERT_TRUE(handle);
  {
    auto locked = handle->lock();
    // The transaction is declared after the lock and so is destroyed first: the rollback runs
    // while the connection is still held.
    auto tx = db::begin_transaction(locked);
    ASSERT_TRUE(tx.has_value());
    locked.conn().exec("INSERT INTO meta VALUES('dropped', '1')");
  }
  {
    auto locked = handle->lock();
    auto tx = db::begin_transaction(locked);
    ASSERT_TRUE(tx.has_value());
    locked.conn().exec("INSERT INTO meta VALUES('kept', '1')");
    ASSERT_TRUE(db::commit_transaction(*tx).has_value());
    // A transaction can be committed once; the second try must come back as an error and leave the
    // stored row alone.
    EXPECT_FALSE(db::commit_transaction(*tx).has_value());
  }
  EXPECT_EQ(count(*handle, "SELECT count(*) FROM meta WHERE key='dropped'"), 0);
  EXPECT_EQ(count(*handle, "SELECT count(*) FROM meta WHERE key='kept'"), 1);

  // The text is put in by plain SQL, going round plugin_kv_set, so that reading it fails on
  // parsing. The set that follows would not get through if the failed read had kept the lock.
  exec(*handle, "INSERT INTO plugin_kv VALUES('p', 'bad', 'not json')");
  auto bad = handle->plugin_kv_get("p", "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(handle->plugin_kv_set("p", "good", 1).has_value());
}

TEST(AppDb, OpenersOfANewFileAtOnceAllWriteIntoTheOneFileAndLeaveNothingBehind) {
  ScratchDir dir("db-new-at-once");
  auto path = dir / "app.db";
  // Each opener of a missing file builds one of its own; one that took the
  // name from another already writing there would strand that one's rows.
  constexpr int kOpeners = 8;
  // Each thread counts itself in and spins until all eight are there, so that the openings start
  // as close together as possible.
  std::atomic<int> ready{0};
  std::vector<std::thread> openers;
  for (int i = 0; i < kOpeners; ++i) {
    // The loop variable is captured by value, as it changes while the threads run. It also makes
    // each id and path distinct, which the primary key and the UNIQUE path require.
    openers.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kOpeners) std::this_thread::yield();
      auto handle = open(path);
      if (!handle) return;
      exec(*handle, "INSERT INTO workspaces (id, path, name) VALUES ('w" + std::to_string(i) + "', '/w/" +
                        std::to_string(i) + "', 'w')");
    });
  }
  for (auto& t : openers) t.join();
  auto again = open(path);
  ASSERT_TRUE(again);
  // A row written into a file that was later replaced under the name would be missing here, so the
  // full eight show that all openers shared one file.
  EXPECT_EQ(count(*again, "SELECT count(*) FROM workspaces"), kOpeners);
  EXPECT_EQ(dbtest::sqlite3(path, "PRAGMA journal_mode;\n"), "wal\n");
  std::vector<std::string> left;
  // `again` is still open, which is why the -wal and -shm files are expected beside the database.
  // Anything else in the list would be left over from an opener. Sorting is needed because
  // directory order is unspecified.
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"app.db", "app.db-shm", "app.db-wal"}));
}

TEST(AppDb, OpeningAFolderFailsWithTheLibraryMessage) {
  ScratchDir dir("db-fail");
  // Called directly, since the open() helper above would record the expected failure as a test
  // failure.
  auto opened = db::Db::open_with_schema(dir.path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().empty());
}

}  // namespace
