// The real desktop started on a damaged app.db: it starts each time, keeps
// what it found byte for byte, and tells the front end. The fixtures are made
// by the desktop itself (a workspace added, then the process killed) and then
// damaged from outside.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace damaged_db_desk_tests {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::BridgePage;
using testing_support::DeskProcess;
using testing_support::ScratchDir;

const char* const kSetSuffixes[] = {"", "-wal", "-shm"};

// The bytes of app.db and of its companions that exist.
std::map<std::string, std::string> set_bytes(const fs::path& db) {
  std::map<std::string, std::string> out;
  for (const char* suffix : kSetSuffixes) {
    fs::path file = db.string() + suffix;
    if (fs::exists(file)) out[suffix] = testing_support::read_file(file);
  }
  return out;
}

// A desktop started on `home`, its main channel open; null when it did not come up.
struct RunningDesk {
  explicit RunningDesk(const fs::path& home) : desk(home) {
    info = desk.wait_ready();
    if (info) page = testing_support::main_window_page(info->port, info->token);
  }
  bool up() const { return page && page->open(); }
  DeskProcess desk;
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<BridgePage> page;
};

// A desktop run on `home` that adds a workspace and, after `rows` usage rows
// are written from outside, is killed: app.db is left with its log and
// shared-memory file, as an exit that was not clean leaves them. With
// `checkpointed`, a first run ends cleanly first, so that what the workspace
// and the rows took lies in app.db itself, not only in the log.
fs::path make_killed_fixture(const ScratchDir& home, bool checkpointed, int rows = 0) {
  auto ws = home / "project";
  fs::create_directories(ws);
  const auto db = home / ".orvane-desk" / "app.db";
  {
    RunningDesk run(home.path());
    EXPECT_TRUE(run.up()) << run.desk.stderr_text();
    if (!run.up()) return db;
    auto added = run.page->call("add_workspace", {{"path", ws.string()}});
    EXPECT_EQ(added["ok"], true) << added.dump();
    if (checkpointed) {
      EXPECT_EQ(run.desk.stop(SIGTERM), 0) << run.desk.stderr_text();
      EXPECT_FALSE(fs::exists(db.string() + ".in-use")) << "a clean exit removes its marker";
      if (rows > 0) {
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        conn.exec("BEGIN");
        SQLite::Statement insert(conn, "INSERT INTO usage_ledger (ts, engine, model) VALUES (?1, 'claude', ?2)");
        for (int i = 0; i < rows; ++i) {
          insert.bind(1, i);
          insert.bind(2, std::string(200, char('a' + i % 26)));
          insert.exec();
          insert.reset();
        }
        conn.exec("COMMIT");
      }
    } else {
      EXPECT_EQ(run.desk.stop(SIGKILL), 128 + SIGKILL);
      return db;
    }
  }
  RunningDesk again(home.path());
  EXPECT_TRUE(again.up()) << again.desk.stderr_text();
  if (again.up()) {
    EXPECT_EQ(testing_support::wait_for_app_db(*again.page), "<ok>");
  }
  EXPECT_EQ(again.desk.stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(db.string() + ".in-use")) << "a killed desktop leaves its marker";
  return db;
}

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = char(gen() & 0xff);
  return out;
}

void overwrite_at(const fs::path& file, std::size_t offset, const std::string& bytes) {
  auto content = testing_support::read_file(file);
  ASSERT_LE(offset + bytes.size(), content.size());
  content.replace(offset, bytes.size(), bytes);
  testing_support::write_file(file, content);
}

json notices_of(BridgePage& page) {
  auto answer = page.call("get_startup_notices");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  return answer.value("payload", json::array());
}

std::vector<std::string> workspace_paths(BridgePage& page) {
  auto listed = page.call("list_workspaces");
  EXPECT_EQ(listed["ok"], true) << listed.dump();
  std::vector<std::string> out;
  for (const auto& w : listed.value("payload", json::array())) out.push_back(w.value("path", ""));
  return out;
}

// A file that cannot be read as a database is moved aside with its log and
// shared-memory file as one set, exactly as it was; a new database takes its
// place and the front end is told.
TEST(DamagedAppDb, AnUnreadableFileIsMovedAsideWholeAndANewDatabaseStarted) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path& db);
  };
  const Case cases[] = {
      {"cut to half", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); }},
      {"random bytes", [](const fs::path& db) { testing_support::write_file(db, random_bytes(fs::file_size(db))); }},
      {"50 bytes", [](const fs::path& db) { fs::resize_file(db, 50); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir home("dmg-set");
    auto db = make_killed_fixture(home, /*checkpointed=*/true);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    c.damage(db);
    const auto before = set_bytes(db);
    ASSERT_EQ(before.size(), 3u) << "the fixture has the whole set";

    RunningDesk run(home.path());
    ASSERT_TRUE(run.up()) << run.desk.stderr_text();
    EXPECT_TRUE(workspace_paths(*run.page).empty()) << "a new database";
    auto notices = notices_of(*run.page);
    ASSERT_EQ(notices.size(), 1u) << notices.dump();
    EXPECT_EQ(notices[0]["kind"], "movedAside");
    const fs::path kept = notices[0].value("keptAs", "");
    EXPECT_EQ(kept.parent_path(), db.parent_path());
    EXPECT_TRUE(kept.filename().string().starts_with("app.db.corrupted-")) << kept;
    EXPECT_EQ(set_bytes(kept), before) << "the set kept byte for byte, under one name";
    EXPECT_NE(run.desk.stderr_text().find("[db] app.db could not be opened as a database ("), std::string::npos)
        << run.desk.stderr_text();
    EXPECT_EQ(run.desk.stop(SIGTERM), 0) << run.desk.stderr_text();
  }
}

// An empty app.db beside a log of committed transactions: SQLite alone would
// delete the log. The database comes back from the log with what was
// committed, and the files as found are kept.
TEST(DamagedAppDb, AnEmptyFileBesideItsLogIsRebuiltFromTheLog) {
  ScratchDir home("dmg-empty");
  auto db = make_killed_fixture(home, /*checkpointed=*/false);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_GT(fs::file_size(db.string() + "-wal"), 32u) << "the added workspace is in the log";
  fs::resize_file(db, 0);
  const auto before = set_bytes(db);

  RunningDesk run(home.path());
  ASSERT_TRUE(run.up()) << run.desk.stderr_text();
  EXPECT_EQ(workspace_paths(*run.page), std::vector<std::string>{(home / "project").string()})
      << run.desk.stderr_text();
  auto notices = notices_of(*run.page);
  ASSERT_EQ(notices.size(), 1u) << notices.dump();
  EXPECT_EQ(notices[0]["kind"], "rebuiltFromLog");
  EXPECT_EQ(set_bytes(notices[0].value("keptAs", "")), before);
  EXPECT_NE(run.desk.stderr_text().find("[db] app.db was empty beside its write-ahead log"), std::string::npos)
      << run.desk.stderr_text();
  EXPECT_EQ(run.desk.stop(SIGTERM), 0) << run.desk.stderr_text();
}

// A file that still opens but was damaged in the middle after an exit that
// was not clean: the desktop runs on it, checks it off the way, keeps a copy
// beside it and tells the front end.
TEST(DamagedAppDb, ADamagedFileThatOpensIsCheckedAfterAnUncleanExitAndCopied) {
  ScratchDir home("dmg-scribble");
  auto db = make_killed_fixture(home, /*checkpointed=*/true, /*rows=*/3000);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  overwrite_at(db, (fs::file_size(db) / 2) & ~std::size_t(4095), random_bytes(8192));

  RunningDesk run(home.path());
  ASSERT_TRUE(run.up()) << run.desk.stderr_text();
  EXPECT_EQ(workspace_paths(*run.page), std::vector<std::string>{(home / "project").string()}) << "still in use";
  json notices = json::array();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (notices.empty() && std::chrono::steady_clock::now() < deadline) {
    notices = notices_of(*run.page);
    if (notices.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(notices.size(), 1u) << run.desk.stderr_text();
  EXPECT_EQ(notices[0]["kind"], "checkFailed");
  const fs::path copy = notices[0].value("keptAs", "");
  ASSERT_TRUE(copy.filename().string().starts_with("app.db.corrupted-")) << notices.dump();
  EXPECT_EQ(testing_support::read_file(copy).substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_TRUE(fs::exists(db)) << "the file in use stays in place";
  EXPECT_NE(run.desk.stderr_text().find("[db] app.db failed its check after an unclean exit ("), std::string::npos)
      << run.desk.stderr_text();
  EXPECT_EQ(run.desk.stop(SIGTERM), 0) << run.desk.stderr_text();
}

// The log a killed desktop left, with `commits` more transactions of one
// usage row each written into it from outside and left there (no checkpoint
// on close), as the desktop's own writes would have left them.
void add_logged_rows(const fs::path& db, int commits) {
  SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
  sqlite3_db_config(conn.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  conn.exec("PRAGMA wal_autocheckpoint=0");
  SQLite::Statement insert(conn, "INSERT INTO usage_ledger (ts, engine, model) VALUES (?1, 'claude', ?2)");
  for (int i = 0; i < commits; ++i) {
    insert.bind(1, i);
    insert.bind(2, std::string(1500, char('a' + i % 26)));
    insert.exec();
    insert.reset();
  }
}

long usage_rows(const fs::path& db) {
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  return conn.execAndGet("SELECT count(*) FROM usage_ledger").getInt64();
}

std::vector<fs::path> kept_names(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("app.db.corrupted-")) out.push_back(entry.path());
  return out;
}

// After a SIGKILL, random bytes in the log: where frames committed after them
// are lost to the opening, the log as found is kept beside the set and the
// front end is told; where the bytes lie past the last commit, every row is
// there and nothing is said.
TEST(DamagedAppDb, ADamagedLogAfterAnUncleanExitIsKeptAndTold) {
  for (bool past_the_end : {false, true}) {
    SCOPED_TRACE(past_the_end ? "past the last commit" : "at 30%");
    ScratchDir home("dmg-log");
    auto db = make_killed_fixture(home, /*checkpointed=*/false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    add_logged_rows(db, 300);
    const fs::path log = db.string() + "-wal";
    if (past_the_end)
      testing_support::write_file(log, testing_support::read_file(log) + random_bytes(8192));
    else
      overwrite_at(log, fs::file_size(log) * 3 / 10, random_bytes(8192));
    const auto damaged = testing_support::read_file(log);

    {
      RunningDesk run(home.path());
      ASSERT_TRUE(run.up()) << run.desk.stderr_text();
      EXPECT_EQ(workspace_paths(*run.page), std::vector<std::string>{(home / "project").string()})
          << "what was committed before the damage is there";
      auto notices = notices_of(*run.page);
      if (past_the_end) {
        EXPECT_TRUE(notices.empty()) << notices.dump();
        EXPECT_TRUE(kept_names(db.parent_path()).empty());
      } else {
        ASSERT_EQ(notices.size(), 1u) << notices.dump() << run.desk.stderr_text();
        EXPECT_EQ(notices[0]["kind"], "logDamaged");
        const fs::path kept = notices[0].value("keptAs", "");
        EXPECT_EQ(kept.parent_path(), db.parent_path());
        EXPECT_TRUE(kept.filename().string().starts_with("app.db.corrupted-")) << kept;
        EXPECT_TRUE(kept.filename().string().ends_with("-wal")) << kept;
        EXPECT_EQ(testing_support::read_file(kept), damaged) << "the log kept byte for byte as found";
        const std::string message = notices[0].value("message", "");
        EXPECT_NE(message.find(kept.filename().string()), std::string::npos) << message;
        EXPECT_NE(run.desk.stderr_text().find("[db] app.db's write-ahead log, left by an unclean exit, is damaged at "
                                              "byte "),
                  std::string::npos)
            << run.desk.stderr_text();
        EXPECT_EQ(kept_names(db.parent_path()), std::vector<fs::path>{kept}) << "only the log is kept";
      }
      EXPECT_EQ(run.desk.stop(SIGTERM), 0) << run.desk.stderr_text();
    }
    if (past_the_end)
      EXPECT_EQ(usage_rows(db), 300);
    else
      EXPECT_LT(usage_rows(db), 300);
  }
}

}  // namespace damaged_db_desk_tests
