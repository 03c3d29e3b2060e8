// Damaged sets of app.db moved aside as one, and an opening that must not let
// SQLite delete a log that holds data.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "db/damage.hpp"
#include "db/db.hpp"
#include "platform/quarantine.hpp"
#include "support/temp_home.hpp"

namespace db_damage_tests {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

TEST(MoveAside, ASetMovesUnderOneFreeName) {
  testing_support::ScratchDir dir("aside");
  const auto db = dir / "app.db";
  write_file(db, "main");
  write_file(dir / "app.db-wal", "log");
  // No shared-memory file: it is left out. The name of this millisecond is
  // taken by an earlier set's log, so the whole set takes the next one.
  write_file(dir / "app.db.corrupted-1000-wal", "earlier");
  auto kept = platform::quarantine::move_aside(db, {"-wal", "-shm", ""}, 1000);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, dir / "app.db.corrupted-1001");
  EXPECT_EQ(read_file(dir / "app.db.corrupted-1001"), "main");
  EXPECT_EQ(read_file(dir / "app.db.corrupted-1001-wal"), "log");
  EXPECT_FALSE(fs::exists(dir / "app.db.corrupted-1001-shm"));
  EXPECT_EQ(read_file(dir / "app.db.corrupted-1000-wal"), "earlier");
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(dir / "app.db-wal"));
  EXPECT_EQ(platform::quarantine::corrupted_name(db, -5), dir / "app.db.corrupted-0");
}

// However many times the folder already holds, the set takes a free one past them.
TEST(MoveAside, ASetTakesTheNextFreeNamePastEveryTakenOne) {
  testing_support::ScratchDir dir("aside-many");
  const auto db = dir / "app.db";
  write_file(db, "main");
  for (int ms = 1000; ms < 2200; ++ms) write_file(dir / ("app.db.corrupted-" + std::to_string(ms)), "");
  write_file(dir / "app.db.corrupted-7000-shm", "");
  auto kept = platform::quarantine::move_aside(db, {"-wal", "-shm", ""}, 1000);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, dir / "app.db.corrupted-7001");
  EXPECT_EQ(read_file(*kept), "main");
}

// A log built by SQLite, then damaged: the walk's count of the frames
// replayed is the one SQLite itself arrives at (the log's frame count that a
// checkpoint reports on a copy), and it says frames are dropped only where
// frames of this log lie past the damage.
TEST(LogWalk, CountsWhatSQLiteReplaysAndSeesDroppedFrames) {
  // A copy of `log` beside a copy of `db`: the frames SQLite recovers from it.
  auto sqlite_replays = [](const fs::path& dir, const std::string& db, const std::string& log) -> long {
    const auto copy = dir / "probe.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
    write_file(copy, db);
    write_file(copy.string() + "-wal", log);
    sqlite3* conn = nullptr;
    EXPECT_EQ(sqlite3_open_v2(copy.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    long frames = -1;
    if (sqlite3_prepare_v2(conn, "PRAGMA wal_checkpoint(PASSIVE)", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      frames = sqlite3_column_int64(stmt, 1);
    else
      ADD_FAILURE() << sqlite3_errmsg(conn);
    sqlite3_finalize(stmt);
    sqlite3_close_v2(conn);
    return frames;
  };
  testing_support::ScratchDir dir("log-walk");
  const auto db = dir / "t.db";
  std::string db_bytes, log, restarted, checkpointed;
  {
    SQLite::Database writer(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x)");
    writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    db_bytes = read_file(db);
    SQLite::Statement insert(writer, "INSERT INTO t VALUES (?1)");
    for (int i = 0; i < 60; ++i) {
      insert.bind(1, std::string(1500, char('a' + i % 26)));
      insert.exec();
      insert.reset();
    }
    // Taken while the connection is open: closing would checkpoint it away.
    log = read_file(db.string() + "-wal");
    // Checkpointed and begun again: the new round's frames lie over the old
    // round's, which stay behind them under other salts.
    writer.exec("PRAGMA wal_checkpoint(RESTART)");
    checkpointed = read_file(db);
    writer.exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
    restarted = read_file(db.string() + "-wal");
  }
  std::mt19937 gen(7);
  auto scribble = [&gen](std::string text, std::size_t at, std::size_t n) {
    for (std::size_t i = 0; i < n && at + i < text.size(); ++i) text[at + i] = char(gen() & 0xff);
    return text;
  };
  const std::size_t frame = 24 + 4096;
  // A frame of this log (its salts) that closes no transaction and fails its
  // checksum, as a write cut short by a power loss leaves it.
  std::string torn = log.substr(32, frame);
  torn.replace(4, 4, std::string(4, '\0'));
  // Two more such frames, as a transaction that spilled pages into the log
  // and then rolled back leaves them behind the last commit.
  std::string spilled = log.substr(32 + frame, frame) + log.substr(32 + 2 * frame, frame);
  spilled.replace(4, 4, std::string(4, '\0'));
  spilled.replace(frame + 4, 4, std::string(4, '\0'));
  struct Case {
    const char* name;
    std::string log;
    bool drops;
    const std::string* under = nullptr;  // the database file the log goes with
  };
  const Case cases[] = {
      {"whole", log, false},
      {"8 KiB at 30%", scribble(log, log.size() * 3 / 10, 8192), true},
      {"the last frame's page", scribble(log, log.size() - 100, 50), true},
      {"the header", scribble(log, 0, 32), true},
      {"random bytes past the end", log + scribble(std::string(8192, '\0'), 0, 8192), false},
      {"a frame cut short at the end", log.substr(0, log.size() - frame / 2), false},
      {"a torn frame of no commit after the last one", log + torn, false},
      {"frames of a rolled-back transaction after the last one", log + spilled, false},
      {"a round begun again over an older one", restarted, false, &checkpointed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "walked-wal", c.log);
    auto walk = db::walk_log(dir / "walked-wal");
    EXPECT_EQ(walk.drops(), c.drops) << walk.replayed << " of " << walk.frames << ", dropped " << walk.dropped;
    const long replayed = sqlite_replays(dir.path(), c.under ? *c.under : db_bytes, c.log);
    if (walk.header_whole) {
      EXPECT_EQ(long(walk.replayed), replayed);
    } else {
      EXPECT_LE(replayed, 0) << "SQLite replays nothing of a log whose header is damaged";
    }
    if (c.under) {
      EXPECT_GT(walk.frames, walk.replayed + 10) << "the older round's frames stay behind";
    }
    if (c.drops && walk.header_whole) {
      EXPECT_GT(walk.broken_at, 0u);
    }
  }
}

// A memory server (or any opening but the desktop's) meets an empty or
// missing database file beside a log with frames: it fails, and the log is
// left byte for byte instead of being deleted by SQLite.
TEST(AppDbOpening, AnEmptyOrMissingFileBesideALogWithDataIsNotOpened) {
  for (bool empty_file : {true, false}) {
    SCOPED_TRACE(empty_file ? "empty file" : "missing file");
    testing_support::ScratchDir dir("log-only");
    const auto db = dir / "app.db";
    std::string log;
    {
      SQLite::Database writer(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      writer.exec("PRAGMA journal_mode=WAL");
      writer.exec("PRAGMA wal_autocheckpoint=0");
      writer.exec("CREATE TABLE t(x)");
      writer.exec("INSERT INTO t VALUES (1)");
      // Taken while the connection is open: closing would checkpoint it away.
      log = read_file(dir / "app.db-wal");
    }
    ASSERT_GT(log.size(), 32u);
    write_file(dir / "app.db-wal", log);
    if (empty_file)
      fs::resize_file(db, 0);
    else
      fs::remove(db);
    auto opened = db::Db::open_with_schema(db);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "the database file is empty or missing beside a write-ahead log that holds data");
    EXPECT_EQ(read_file(dir / "app.db-wal"), log);
    EXPECT_EQ(fs::exists(db), empty_file);
  }
}

}  // namespace db_damage_tests
