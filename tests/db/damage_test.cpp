// Damaged sets of app.db moved aside as one, and an opening that must not let
// SQLite delete a log that holds data.
#include <gtest/gtest.h>

#include <filesystem>

#include <SQLiteCpp/Database.h>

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
