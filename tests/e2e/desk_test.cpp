// The whole application as the front end meets it: the real executable, its
// runtime file and the command channel of the main window.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "engine_desk.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/raw_channel.hpp"
#include "support/shell_edit.hpp"
#include "support/temp_home.hpp"

// Named: in a unity batch the names it takes in must not reach the files after it.
namespace desk_e2e {

using e2e::error_of;

using json = nlohmann::json;
using testing_support::BridgePage;
using testing_support::DeskProcess;
using testing_support::ScratchDir;

std::unique_ptr<BridgePage> main_page(const testing_support::BridgeInfo& info) {
  return testing_support::main_window_page(info.port, info.token);
}

// A running desktop with a fresh home and the main window's channel open.
class Desk : public ::testing::Test {
 protected:
  void SetUp() override {
    info = desk.wait_ready();
    ASSERT_TRUE(info) << desk.stderr_text();
    page = main_page(*info);
    ASSERT_TRUE(page->open());
  }
  ScratchDir home{"desk"};
  DeskProcess desk{home.path()};
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<BridgePage> page;
};

TEST_F(Desk, FrontEndRoundTrip) {

  auto version = page->call("host_app_version");
  ASSERT_EQ(version["ok"], true) << version.dump();
  EXPECT_TRUE(version["payload"].is_string());

  auto settings = page->call("get_app_settings");
  ASSERT_EQ(settings["ok"], true) << settings.dump();
  auto record = settings["payload"];
  ASSERT_TRUE(record.is_object());
  record["theme"] = "dark";
  page->events.clear();
  auto updated = page->call("update_app_settings", {{"settings", record}});
  ASSERT_EQ(updated["ok"], true) << updated.dump();
  bool changed = false;
  for (int i = 0; i < 50 && !changed; ++i) {
    for (auto& e : page->events) changed = changed || e["name"] == "settings://changed";
    if (!changed) {
      auto f = page->read();
      if (f["type"] == "event") page->events.push_back(f);
    }
  }
  EXPECT_TRUE(changed);
  EXPECT_EQ(page->call("get_app_settings")["payload"]["theme"], "dark");

  auto ws = home / "project";
  std::filesystem::create_directories(ws);
  auto added = page->call("add_workspace", {{"path", ws.string()}});
  ASSERT_EQ(added["ok"], true) << added.dump();
  auto listed = page->call("list_workspaces");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["payload"].size(), 1u);
  EXPECT_EQ(listed["payload"][0]["path"], ws.string());

  EXPECT_EQ(desk.stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(desk.app_home() / "shell-bridge.json"));
}

TEST_F(Desk, ArgumentErrorsThroughTheChannel) {
  struct Case {
    std::string cmd;
    json args;
    std::string error;  // "<ok>" for success
  };
  const std::string us = "for command `usage_summary`: ";
  std::vector<Case> cases = {
      {"pet_remove", json::object(), "invalid args `id` for command `pet_remove`: command pet_remove missing required key id"},
      {"pet_remove", {{"id", nullptr}}, "invalid args `id` for command `pet_remove`: invalid type: null, expected a string"},
      {"pet_set_scale", {{"scale", 1}}, "<ok>"},
      {"usage_summary", {{"days", -1}, {"tzOffsetMinutes", 0}}, "invalid args `days` " + us + "invalid value: integer `-1`, expected u32"},
      {"usage_summary", {{"days", 1.5}, {"tzOffsetMinutes", 0}}, "invalid args `days` " + us + "invalid type: floating point `1.5`, expected u32"},
      {"usage_summary", {{"days", 4294967296LL}, {"tzOffsetMinutes", 0}}, "invalid args `days` " + us + "invalid value: integer `4294967296`, expected u32"},
      {"usage_summary", {{"days", 1}, {"tzOffsetMinutes", 2147483648LL}}, "invalid args `tzOffsetMinutes` " + us + "invalid value: integer `2147483648`, expected i32"},
      {"usage_summary", {{"days", 1}, {"tzOffsetMinutes", -480}}, "<ok>"},
      {"usage_summary", {{"days", 0}, {"tzOffsetMinutes", 0}, {"unrelated", true}}, "<ok>"},
      {"usage_summary", {{"days", -1}, {"tzOffsetMinutes", "x"}}, "invalid args `days` " + us + "invalid value: integer `-1`, expected u32"},
      {"nope", json::object(), "Command nope not found"},
      {"Host_app_version", json::object(), "Command Host_app_version not found"},
  };
  for (auto& c : cases) EXPECT_EQ(error_of(page->call(c.cmd, c.args)), c.error) << c.cmd << " " << c.args.dump();
  EXPECT_EQ(desk.stop(SIGINT), 0);
}

// The raw texts of the next `count` answers on `page`, in the order they came;
// event frames between them are passed over.
std::vector<std::string> answer_texts(testing_support::RawChannel& page, std::size_t count) {
  std::vector<std::string> texts;
  while (texts.size() < count) {
    auto text = page.read_text();
    if (!text) return texts;
    if (json::parse(*text)["type"] == "response") texts.push_back(std::move(*text));
  }
  return texts;
}

// Calls sent in one write, so that none waits for an earlier one's answer.
void invoke_together(testing_support::RawChannel& page, const std::vector<json>& calls) {
  std::string bytes;
  for (const auto& c : calls)
    bytes += testing_support::RawChannel::frame_bytes(
        1, json{{"type", "invoke"}, {"id", c[0]}, {"cmd", c[1]}, {"args", c.size() > 2 ? c[2] : json::object()}}.dump());
  page.send_raw(bytes);
}

// The page reads settings again and again while settings.json mostly stands
// still: each read shows the file as it stands, with the page's own write
// however closely the read follows it, and another program's edit.
TEST_F(Desk, SettingsReadsFollowThePagesWritesAndOtherPrograms) {
  testing_support::RawChannel raw(info->port);
  ASSERT_TRUE(raw.upgrade("localhost:" + std::to_string(info->port), "/ipc?label=main&token=" + info->token));
  ASSERT_TRUE(raw.read_text());  // hello
  auto record = page->call("get_app_settings")["payload"];
  ASSERT_TRUE(record.is_object());
  for (const char* note : {"aaaa", "bbbb"}) {
    SCOPED_TRACE(note);
    record["lastSeenReleaseNotes"] = note;
    invoke_together(raw, {{100, "update_app_settings", {{"settings", record}}}, {101, "get_app_settings"},
                          {102, "get_app_settings"}});
    auto texts = answer_texts(raw, 3);
    ASSERT_EQ(texts.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      auto frame = json::parse(texts[i]);
      EXPECT_EQ(frame["id"], 100 + i);
      if (i) {
        EXPECT_EQ(frame["payload"]["lastSeenReleaseNotes"], note);
      }
    }
    // Once the file has settled, one read makes the answer; those after it
    // send the same text, but for their ids.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    invoke_together(raw, {{199, "get_app_settings"}});
    auto made = answer_texts(raw, 1).at(0);
    EXPECT_EQ(json::parse(made)["payload"]["lastSeenReleaseNotes"], note);
    std::vector<json> reads;
    for (int id = 200; id < 264; ++id) reads.push_back({id, "get_app_settings"});
    invoke_together(raw, reads);
    auto texts64 = answer_texts(raw, 64);
    ASSERT_EQ(texts64.size(), 64u);
    for (int i = 0; i < 64; ++i) {
      const std::string made_id = "\"id\":199,";
      auto expected = made;
      expected.replace(expected.find(made_id), made_id.size(), "\"id\":" + std::to_string(200 + i) + ",");
      EXPECT_EQ(texts64[i], expected) << i;
    }
  }

  // An edit in place of the same size, the modification time put back.
  testing_support::edit_with_shell(
      R"(touch -r "$1" "$1.ref" && sed 's/"bbbb"/"cccc"/' "$1" > "$1.new" && cat "$1.new" > "$1" && )"
      R"(touch -r "$1.ref" "$1" && rm "$1.ref" "$1.new")",
      desk.app_home() / "settings.json");
  EXPECT_EQ(page->call("get_app_settings")["payload"]["lastSeenReleaseNotes"], "cccc");
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

TEST_F(Desk, RestartComesBackUp) {
  page->invoke(1, "restart_app");
  page.reset();
  auto second = desk.wait_ready(std::chrono::seconds(20), info->token);
  ASSERT_TRUE(second) << desk.stderr_text();
  EXPECT_NE(second->token, info->token);
  page = main_page(*second);
  ASSERT_TRUE(page->open());
  EXPECT_EQ(page->call("host_app_version")["ok"], true);
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

// The database opens beside the rest of start-up; an older build's workspace
// list is still imported before the first command is answered.
TEST(DeskStartUp, TheFirstCommandsSeeTheDatabaseAsStartUpLeavesIt) {
  ScratchDir home{"desk-early"};
  auto ws = home / "imported";
  std::filesystem::create_directories(ws);
  testing_support::write_file(home / ".config" / "com.lorbek.pallix" / "workspaces.json",
                              json::array({{{"id", "A"}, {"path", ws.string()}, {"name", "Imported"}}}).dump());
  DeskProcess desk{home.path()};
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = main_page(*info);
  ASSERT_TRUE(page->open());
  auto listed = page->call("list_workspaces");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["payload"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["payload"][0]["path"], ws.string());
  EXPECT_EQ(listed["payload"][0]["name"], "Imported");
  EXPECT_EQ(desk.stop(SIGTERM), 0);
  EXPECT_EQ(testing_support::without_dsh_autostart_failure(desk.stderr_text()), "");
}

// An existing app.db holding a decision cut off in "submitting", and a second
// connection that keeps it locked for writing until the test lets go: the
// desktop's opening waits for that lock, as it would for another program's.
struct LockedAppDb {
  explicit LockedAppDb(const std::filesystem::path& home) {
    auto path = home / ".orvane-desk" / "app.db";
    std::filesystem::create_directories(path.parent_path());
    {
      auto db = db::Db::open_with_schema(path);
      EXPECT_TRUE(db) << db.error();
      if (!db) return;
      auto locked = (*db)->lock();
      locked.conn().exec(
          "INSERT INTO plan_reviews (plan_id, engine, session_id, workspace_path, revision, content, content_hash,"
          " review_kind, status, created_at, updated_at)"
          " VALUES ('p1', 'claude', 's1', '/w', 1, 'plan', 'h', 'next_turn', 'submitting', 1, 1)");
    }
    holder = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE);
    holder->exec("BEGIN IMMEDIATE");
  }
  void release() { holder.reset(); }
  std::unique_ptr<SQLite::Database> holder;
};

// The runtime file does not wait for app.db: it comes while another
// connection holds the file locked. A command that reads the database waits
// for the opening and its start-up work, and sees what that work left; the
// address for people is printed only once the database has opened.
TEST(DeskStartUp, TheFirstCommandsWaitForALockedDatabaseAndItsStartUpWork) {
  ScratchDir home{"desk-opening"};
  LockedAppDb app_db(home.path());
  DeskProcess desk{home.path()};
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = main_page(*info);
  ASSERT_TRUE(page->open());
  auto version = page->call("host_app_version", nlohmann::json::object());
  EXPECT_EQ(version["ok"], true) << "answered while app.db is locked: " << version.dump();
  EXPECT_EQ(testing_support::read_file(home / "desk.stdout"), "") << "no address while the database is not open";
  auto reviews_call = std::async(std::launch::async, [&page] {
    return page->call("list_plan_reviews", {{"engine", "claude"}, {"sessionId", "s1"}});
  });
  EXPECT_EQ(reviews_call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "answered before app.db opened";
  app_db.release();
  auto reviews = reviews_call.get();
  ASSERT_EQ(reviews["ok"], true) << reviews.dump();
  ASSERT_EQ(reviews["payload"].size(), 1u) << reviews.dump();
  EXPECT_EQ(reviews["payload"][0]["status"], "awaiting_review") << "recovered before any command reads it";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (testing_support::read_file(home / "desk.stdout").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(testing_support::read_file(home / "desk.stdout"),
            "http://localhost:" + std::to_string(info->port) + "/?token=" + info->token + "\n");
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

// An opening that fails (here: app.db locked past the five seconds of
// waiting) ends the desktop with the text and status of any other failed
// start. The runtime file came before the failure: what needs no database was
// answered meanwhile, what reads it never is, and the file goes with the
// desktop, which printed no address.
TEST(DeskStartUp, AnOpeningThatFailsStopsTheDesktopWith101AndLeavesNoRuntimeFile) {
  ScratchDir home{"desk-opening-fails"};
  LockedAppDb app_db(home.path());  // held past the opening's five seconds of waiting
  DeskProcess desk{home.path()};
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  testing_support::RawChannel page(info->port, std::chrono::seconds(30));
  ASSERT_TRUE(page.upgrade("localhost:" + std::to_string(info->port), "/ipc?label=main&token=" + info->token));
  ASSERT_TRUE(page.read_text());  // hello
  page.send_text(R"({"type":"invoke","id":1,"cmd":"host_app_version","args":{}})");
  auto version = page.read_text();
  ASSERT_TRUE(version);
  EXPECT_NE(version->find(R"("id":1)"), std::string::npos) << *version;
  page.send_text(R"({"type":"invoke","id":2,"cmd":"list_workspaces","args":{}})");
  for (auto frame = page.read_text(); frame; frame = page.read_text())
    EXPECT_EQ(frame->find(R"("id":2)"), std::string::npos) << "answered from a database that did not open: " << *frame;
  EXPECT_EQ(desk.stop(0, std::chrono::seconds(30)), 101) << desk.stderr_text();
  EXPECT_NE(desk.stderr_text().find("error while building the application: failed to open app db: "),
            std::string::npos)
      << desk.stderr_text();
  EXPECT_FALSE(std::filesystem::exists(home / ".orvane-desk" / "shell-bridge.json"));
  EXPECT_EQ(testing_support::read_file(home / "desk.stdout"), "") << "no address printed";
}

}  // namespace desk_e2e
