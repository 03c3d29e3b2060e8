// app.db opened on the blocking pool while the caller goes on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/temp_home.hpp"

namespace {

// A gate the start-up work waits at, so a test decides when the opening ends.
struct OpeningGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  void enter_and_wait() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

std::int64_t count_rows(db::Db& db, const char* sql) {
  auto locked = db.lock();
  SQLite::Statement q(locked.conn(), sql);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

}  // namespace

TEST(AppDbBackgroundOpen, CallersWaitForTheSchemaAndTheStartUpWork) {
  testing_support::ScratchDir dir("db-background");
  OpeningGate gate, after_gate;
  std::atomic<bool> failed{false};
  auto db = db::Db::open_in_background(
      dir / "app.db",
      [&gate](db::Db& opened) {
        // The opener may use the connection before anyone else can.
        opened.lock().conn().exec("INSERT INTO workspaces (id, path, name) VALUES ('w1', '/tmp/w1', 'w1')");
        gate.enter_and_wait();
      },
      [&failed](const std::string&) { failed = true; },
      // Held until the callers have their answers: they must not wait for it.
      [&after_gate] { after_gate.enter_and_wait(); });
  ASSERT_TRUE(db);
  ASSERT_TRUE(gate.wait_entered());

  // A caller arriving before the start-up work ends sees what it will have
  // done, not an empty or missing table.
  auto early = std::async(std::launch::async, [&] { return count_rows(*db, "SELECT COUNT(*) FROM workspaces"); });
  auto reader = std::async(std::launch::async, [&] { return db->read_connections(1).has_value(); });
  // Whoever waits only for the connection (the runtime file does) goes on now.
  auto connected = std::async(std::launch::async, [&] { db->wait_for_connection(); });
  EXPECT_EQ(connected.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.release();
  const bool answered = early.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  after_gate.release();
  ASSERT_TRUE(answered) << "a caller waited for the work after the opening";
  EXPECT_EQ(early.get(), 1);
  EXPECT_TRUE(reader.get());
  EXPECT_FALSE(failed);
  EXPECT_TRUE(after_gate.wait_entered()) << "the work after the opening ran";

  // Once open it answers like a database opened at once.
  auto direct = db::Db::open_with_schema(dir / "app.db");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(count_rows(**direct, "SELECT COUNT(*) FROM workspaces"), 1);
}

TEST(AppDbBackgroundOpen, AFailedOpeningIsReportedAndLetsWaitersFail) {
  testing_support::ScratchDir dir("db-background-fail");
  // A folder where the file must be: SQLite cannot open it.
  std::filesystem::create_directories(dir / "app.db");
  std::promise<std::string> reported;
  std::atomic<bool> ran_start_up{false};
  auto db = db::Db::open_in_background(
      dir / "app.db", [&](db::Db&) { ran_start_up = true; },
      [&reported](const std::string& message) { reported.set_value(message); });
  auto message = reported.get_future();
  // The failure is on record by the time the wait for the connection ends.
  db->wait_for_connection();
  ASSERT_EQ(message.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto direct = db::Db::open_with_schema(dir / "app.db");
  ASSERT_FALSE(direct);
  EXPECT_EQ(message.get(), direct.error());
  EXPECT_FALSE(ran_start_up);
  EXPECT_THROW(count_rows(*db, "SELECT COUNT(*) FROM workspaces"), SQLite::Exception);
}

namespace {

template <typename Done>
bool wait_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool wait_for_file(const std::filesystem::path& path) {
  return wait_until([&] { return std::filesystem::exists(path); });
}

}  // namespace

// Held, the opening makes and connects the file at once, but tells nobody,
// lets nobody go and runs nothing of its own until it is let on; then it goes
// on as an opening that was never held.
TEST(AppDbBackgroundOpen, AHeldOpeningConnectsButPublishesNothingUntilLetOn) {
  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case& c : {Case{"opens", false}, Case{"fails", true}}) {
    SCOPED_TRACE(c.name);
    testing_support::ScratchDir dir(std::string("db-held-") + c.name);
    // A folder where the file must be: SQLite cannot open it.
    if (c.fails) std::filesystem::create_directories(dir / "app.db");
    std::promise<void> let_on;
    std::atomic<bool> ran_start_up{false}, ran_after{false}, reported{false};
    auto db = db::Db::open_in_background(
        dir / "app.db", [&](db::Db&) { ran_start_up = true; }, [&](const std::string&) { reported = true; },
        [&] { ran_after = true; }, let_on.get_future().share());
    // The connection has switched the new file to its log: it is made.
    if (!c.fails) {
      ASSERT_TRUE(wait_for_file(dir / "app.db-wal"));
    }
    auto connected = std::async(std::launch::async, [&] { db->wait_for_connection(); });
    EXPECT_EQ(connected.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(reported);
    EXPECT_FALSE(ran_start_up);
    EXPECT_FALSE(ran_after);
    let_on.set_value();
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(reported.load(), c.fails);
    if (c.fails) {
      EXPECT_THROW(count_rows(*db, "SELECT COUNT(*) FROM workspaces"), SQLite::Exception);
      continue;
    }
    EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM workspaces"), 0);
    EXPECT_TRUE(ran_start_up);
    // The work after the opening runs once those waiting are let go; this
    // case's flags must outlive it, or it writes into the next case's.
    EXPECT_TRUE(wait_until([&] { return ran_after.load(); }));
  }
}
