// plugins.json read and written as the registry keeps it, its lock against
// threads and other processes, the record changes and the access gates.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/dispatch_support.hpp"
#include "plugins/access.hpp"
#include "plugins/state.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// Puts one record under the id "a.b" in a whole plugins.json. The record is pasted in as text
// rather than built as JSON, so a case can leave out a field or give it the wrong type.
std::string plugins_json_with(const std::string& record) { return std::string(R"({"plugins":{"a.b":)") + record + "}}"; }

TEST(PluginRegistryState, ReadingAndSaving) {
  testing_support::ScratchDir dir{"plugins-state"};
  const auto path = dir / "plugins.json";
  // An empty file and one of blanks are not valid JSON, yet both read as an empty state, just as
  // "{}" does.
  for (const char* text : {"", " \n\t ", "{}"}) {
    write_file(path, text);
    auto s = plugins::read_state(path);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->plugins.empty() && s->kv_tombstones.empty());
  }
  fs::remove(path);
  // A missing file reads as a state too, not as an error, so a first start needs no set-up.
  ASSERT_TRUE(plugins::read_state(path));
  // A default state still writes its four sections as empty objects. The text is compared byte for
  // byte, so the two-space indent, the section order and the absence of a final newline are part
  // of what is checked.
  ASSERT_TRUE(plugins::save_state(path, {}));
  EXPECT_EQ(read_file(path),
            "{\n  \"plugins\": {},\n  \"kvTombstones\": {},\n  \"documentStorage\": {},\n  \"assetDirectories\": {}\n}");

  // Pairs of a file's text and a part of the error it must give. A repeated key is an error here,
  // though many JSON readers keep the last one silently, and the integer 1 is not taken for true.
  const std::pair<std::string, std::string> failures[] = {
      {plugins_json_with(R"({"version":"1","enabled":true,"source":"local","permissions":[],"quarantined":false})"),
       "missing field `installedAt`"},
      {R"({"plugins":{},"plugins":{}})", "duplicate field `plugins`"},
      {plugins_json_with(R"({"version":"1","enabled":1,"source":"local","permissions":[],"quarantined":false,"installedAt":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"[", "parse"},
  };
  for (auto& [text, part] : failures) {
    write_file(path, text);
    auto s = plugins::read_state(path);
    ASSERT_FALSE(s) << text;
    // The message has to name the file that failed. For "[" the expected part is "parse", which
    // this prefix already holds, so that row pins the prefix and leaves the JSON reader's own
    // wording open.
    EXPECT_TRUE(s.error().starts_with("parse " + path.string() + ": ")) << s.error();
    EXPECT_NE(s.error().find(part), std::string::npos) << s.error();
  }

  // No lastError reads as null; a time before 1970 is kept; unknown keys are not written back.
  write_file(path, R"({"other":1,"kvTombstones":{"x.y":-7},"plugins":{"a.b":{"version":"1","enabled":false,"source":"local","permissions":["p"],"quarantined":true,"installedAt":-3,"more":2}},
    "assetDirectories":{"a.b":[{"grantId":"g","path":"/p"}]},"documentStorage":{"a.b":{"kind":"data"}}})");
  auto s = plugins::read_state(path);
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->plugins["a.b"].last_error);
  EXPECT_EQ(s->plugins["a.b"].installed_at, -3);
  ASSERT_TRUE(plugins::save_state(path, *s));
  // ordered_json keeps the keys as the file has them, where plain json would sort them, so the
  // dump below also checks the order of fields. Parsing and dumping drops the indentation. "other"
  // and "more" are gone, and the missing customPath has become an explicit null.
  auto saved = nlohmann::ordered_json::parse(read_file(path));
  EXPECT_EQ(saved.dump(),
            R"({"plugins":{"a.b":{"version":"1","enabled":false,"source":"local","permissions":["p"],"quarantined":true,"lastError":null,"installedAt":-3}},)"
            R"("kvTombstones":{"x.y":-7},"documentStorage":{"a.b":{"kind":"data","customPath":null}},"assetDirectories":{"a.b":[{"grantId":"g","path":"/p"}]}})");
}

// The steps share one path and build on each other: quarantine creates the record, and the two
// enable calls then change that same record.
TEST(PluginRegistryState, RecordChangesOfEnableAndQuarantine) {
  testing_support::ScratchDir dir{"plugins-records"};
  const auto path = dir / "plugins.json";
  // Neither the file nor the record exists yet, and quarantine_record makes both. The new record
  // gets the source "builtin" and stays enabled, since enabled and quarantined are separate flags.
  auto q = plugins::quarantine_record(path, "new.one", "crashed");
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->source, "builtin");
  EXPECT_TRUE(q->enabled && q->quarantined);
  EXPECT_EQ(q->last_error, "crashed");
  // Disabling leaves the quarantine standing.
  auto off = plugins::set_record_enabled(path, "new.one", false);
  EXPECT_TRUE(off->quarantined && !off->enabled);
  // Enabling is what lifts the quarantine, and it clears the "crashed" text with it. The unchanged
  // installed_at shows that the record was updated and not created again.
  auto on = plugins::set_record_enabled(path, "new.one", true);
  EXPECT_TRUE(on->enabled && !on->quarantined && !on->last_error);
  EXPECT_EQ(on->installed_at, q->installed_at);
  // The lock is a file of its own beside the state file, named by adding ".lock", and it stays on
  // disk after the changes are done.
  EXPECT_TRUE(fs::exists(dir / "plugins.json.lock"));
  write_file(path, "[");
  EXPECT_FALSE(plugins::set_record_enabled(path, "new.one", true));
  EXPECT_EQ(read_file(path), "[");  // never overwritten once unreadable
}

TEST(PluginRegistryLock, ThreadsTakeTurnsAndOddLockPathsAreRefused) {
  testing_support::ScratchDir dir{"plugins-lock"};
  // The folder "x" does not exist yet, so taking the lock has to create it, even with four threads
  // starting together.
  const auto lock = dir / "x" / "plugins.json.lock";
  // inside counts the threads that hold the lock now, and most keeps the highest count seen.
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 20; ++n) {
        // held lives for one pass of the loop and gives the lock back at its end, so the four
        // threads compete again for each of their 20 turns.
        auto held = plugins::acquire_file_lock(lock);
        ASSERT_TRUE(held) << held.error();
        // A second holder would make ++inside give 2. Reading and storing most are two separate
        // steps, which the lock under test keeps from interleaving.
        most = std::max(most.load(), ++inside);
        // Holding the lock for a while gives an overlap time to show; without the pause the turns
        // could miss each other by luck.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Counted down before held is destroyed, so a thread that has given up the lock is no
        // longer in the count when the next one enters.
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);

  // A folder at the lock's path fails when it is opened, hence the "open lock " prefix; the link
  // and the FIFO below have messages of their own.
  fs::create_directories(dir / "folder.lock");
  auto folder = plugins::acquire_file_lock(dir / "folder.lock");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("open lock ")) << folder.error();

  // The target has content so that a take which followed the link and truncated or wrote the file
  // would be noticed.
  write_file(dir / "target", "untouched");
  fs::create_symlink(dir / "target", dir / "link.lock");
  auto link = plugins::acquire_file_lock(dir / "link.lock");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "lock is a symbolic link: " + (dir / "link.lock").string());
  EXPECT_EQ(read_file(dir / "target"), "untouched");

  // Opening a FIFO can block until its other end is opened, so the take has to come back with an
  // error instead of waiting. Mode 0600 lets the owner open it, which rules out a permission error
  // as the cause.
  ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
  EXPECT_EQ(plugins::acquire_file_lock(dir / "fifo.lock").error(),
            "lock is not a regular file: " + (dir / "fifo.lock").string());
  // An empty path has no filename to add ".lock" to. The message ends after the colon and space
  // because the path it quotes is empty.
  EXPECT_EQ(plugins::lock_state("").error(), "state has no filename: ");
  // A failed take leaves the lock free for the next one.
  EXPECT_FALSE(plugins::acquire_file_lock(dir / "link.lock"));
}

TEST(PluginRegistryGates, EachGateInItsOrder) {
  testing_support::ScratchDir dir{"plugins-gates"};
  const auto path = dir / "plugins.json";
  auto rec = [](bool enabled, bool quarantined, const char* perms) {
    // fmt prints a bool as true or false, which is already JSON, and doubled braces give single
    // ones. The arguments follow the order of the placeholders, so perms comes before quarantined,
    // unlike in the parameter list.
    return fmt::format(R"({{"version":"1","enabled":{},"source":"local","permissions":{},"quarantined":{},"installedAt":1}})",
                       enabled, perms, quarantined);
  };
  // One record for each state a gate tells apart. doc.only is enabled but holds "plugin.storage",
  // which must not pass for "storage".
  write_file(path, fmt::format(R"({{"plugins":{{"on.kv":{},"off.kv":{},"q.kv":{},"doc.only":{}}}}})",
                               rec(true, false, R"(["storage","assets:bundle"])"), rec(false, false, R"(["storage"])"),
                               rec(true, true, R"(["storage"])"), rec(true, false, R"(["plugin.storage"])")));
  namespace st = plugins::storage;
  namespace as = plugins::assets;
  auto err = [](const util::Status& s) { return s ? std::string("<ok>") : s.error(); };
  // This gate asks for the permission alone, so the disabled off.kv and the quarantined q.kv pass
  // it as well.
  EXPECT_EQ(err(st::require_storage_permission(path, "on.kv")), "<ok>");
  EXPECT_EQ(err(st::require_storage_permission(path, "off.kv")), "<ok>");
  EXPECT_EQ(err(st::require_storage_permission(path, "q.kv")), "<ok>");
  EXPECT_EQ(err(st::require_storage_permission(path, "doc.only")), "doc.only: missing storage permission");
  EXPECT_EQ(err(st::require_storage_permission(path, "no.such")), "no.such: plugin is not installed");
  // The id's shape is checked before the record is looked up; otherwise "Bad" would be reported as
  // not installed, as it is by load_plugin_access below.
  EXPECT_TRUE(err(st::require_storage_permission(path, "Bad")).ends_with("invalid plugin id (want dot-separated [a-z0-9][a-z0-9-]* segments, 2..=64 bytes)"));
  // The gate for writing also looks at the enabled and quarantined flags, so the same off.kv and
  // q.kv that passed above are refused here, each with its own reason.
  EXPECT_EQ(err(st::require_storage_writable(path, "on.kv")), "<ok>");
  EXPECT_EQ(err(st::require_storage_writable(path, "off.kv")), "off.kv: plugin is disabled");
  EXPECT_EQ(err(st::require_storage_writable(path, "q.kv")), "q.kv: plugin is quarantined");
  EXPECT_EQ(err(st::require_storage_writable(path, "doc.only")), "doc.only: missing storage permission");
  // The asset gates work in two steps: the state loaded here is handed to the permission check,
  // which needs no path of its own.
  auto state = as::load_enabled_plugin(path, "on.kv");
  ASSERT_TRUE(state);
  EXPECT_EQ(err(as::require_plugin_permission(*state, "on.kv", "assets:bundle")), "<ok>");
  EXPECT_EQ(err(as::require_plugin_permission(*state, "on.kv", "assets:directory")), "on.kv: missing assets:directory permission");
  // Unlike the storage gate, this one gives a single message for both disabled and quarantined
  // plugins.
  EXPECT_EQ(as::load_enabled_plugin(path, "q.kv").error(), "q.kv: plugin is disabled or quarantined");
  EXPECT_EQ(as::load_enabled_plugin(path, "off.kv").error(), "off.kv: plugin is disabled or quarantined");
  // Without a shape check, an id of another shape has no record.
  EXPECT_EQ(st::load_plugin_access(path, "Bad").error(), "Bad: plugin is not installed");

  using K = dispatch::Caller::Kind;
  // The third field is the id of the plugin the page belongs to, and acting_plugin lets the page
  // act for that id but not for off.kv.
  dispatch::Caller page{K::PluginPage, "", "on.kv", ""};
  EXPECT_EQ(*plugins::acting_plugin(page, "on.kv"), "on.kv");
  EXPECT_EQ(plugins::acting_plugin(page, "off.kv").error(), "off.kv: not the calling plugin");
  EXPECT_EQ(plugins::user_only(page, "plugin_uninstall").error(), "plugin_uninstall: not available to plugin pages");
  // These callers belong to no plugin, so acting_plugin hands back the id they ask for, here even
  // that of a disabled plugin.
  for (auto kind : {K::App, K::Internal, K::RemoteDevice}) {
    dispatch::Caller c{kind, "main", "", ""};
    EXPECT_EQ(*plugins::acting_plugin(c, "off.kv"), "off.kv");
    EXPECT_TRUE(plugins::user_only(c, "plugin_uninstall"));
  }
  // A preview may not act for a plugin at all, although on.kv is installed and enabled.
  EXPECT_FALSE(plugins::acting_plugin(dispatch::Caller{K::Preview, "", "", ""}, "on.kv"));
}

// Whom a call acts for, and whether a plugin page may call it at all, are
// settled before the database is looked at: without one, a page's call for
// another plugin is refused as such, and only the user's call meets the
// closed database.
TEST(PluginRegistryState, CallerGatesComeBeforeTheDatabase) {
  dispatch_test::TestApp closed;  // no database
  dispatch::Caller page{dispatch::Caller::Kind::PluginPage, "plugin-on.kv", "on.kv", ""};
  // Turns an answer into one string for comparing: "<declined>" if no handler took the command,
  // "<ok>" for a success, otherwise the error, which must be a JSON string for get to succeed.
  auto error_of = [&](const std::string& cmd, const nlohmann::json& args, const dispatch::Caller& caller) {
    auto answer = closed.call(cmd, args, caller);
    if (!answer) return std::string("<declined>");
    if (answer->reply) return std::string("<ok>");
    return answer->reply.error().get<std::string>();
  };
  // The arguments are complete for each command, so a refusal cannot come from a missing one.
  const nlohmann::json set{{"id", "off.kv"}, {"key", "k"}, {"value", 1}};
  const nlohmann::json key{{"id", "off.kv"}, {"key", "k"}};
  const nlohmann::json uninstall{{"id", "off.kv"}, {"deleteData", false}};
  struct Case {
    std::string cmd;
    nlohmann::json args;
    // The answer the plugin page must get. The main window's answer needs no column, being the
    // same for the four commands.
    std::string from_page;
  };
  for (const auto& c : std::vector<Case>{{"plugin_storage_get", key, "off.kv: not the calling plugin"},
                                         {"plugin_storage_set", set, "off.kv: not the calling plugin"},
                                         {"plugin_storage_delete", key, "off.kv: not the calling plugin"},
                                         {"plugin_uninstall", uninstall, "plugin_uninstall: not available to plugin pages"}}) {
    EXPECT_EQ(error_of(c.cmd, c.args, page), c.from_page) << c.cmd;
    EXPECT_EQ(error_of(c.cmd, c.args, dispatch_test::main_window()), "database is not open") << c.cmd;
  }
}

}  // namespace
