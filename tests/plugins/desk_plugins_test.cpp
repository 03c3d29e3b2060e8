// The plugin commands bound so far as the front end meets them: the real
// orvane-desk with a private HOME, called from the main window and from a
// plugin page; files checked on disk, rows with the sqlite3 program.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::error_of;
using testing_support::read_file;
using testing_support::write_file;

struct DeskPlugins : ::testing::Test {
  void SetUp() override {
    home = fs::canonical(scratch.path());
    desk = std::make_unique<testing_support::DeskProcess>(home);
    info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    // The query carries the window label that marks the caller as the main window, and the token
    // from wait_ready.
    main = page("/ipc?label=main&token=" + info->token);
    ASSERT_TRUE(main->open());
  }
  std::unique_ptr<testing_support::BridgePage> page(const std::string& target,
                                                    const testing_support::BridgePage::Headers& headers = {}) {
    return std::make_unique<testing_support::BridgePage>(info->port, "localhost:" + std::to_string(info->port), target,
                                                         headers);
  }
  // Opens a channel that speaks for the plugin with this id. The process compares the id in a
  // call's arguments with that identity, so the two can differ on purpose in a test.
  std::unique_ptr<testing_support::BridgePage> plugin_page(const std::string& id) {
    return testing_support::plugin_page_channel(info->port, info->token, id);
  }
  fs::path make_source(const std::string& id, const json& permissions) {
    auto src = home / ("src-" + id);
    fs::create_directories(src);
    write_file(src / "manifest.json",
               json{{"id", id}, {"name", "Demo"}, {"version", "1.0.0"}, {"tier", "js"}, {"permissions", permissions}}
                   .dump());
    // The length is fixed because the progress test counts bytes. The manifest's size is fixed
    // too, since nlohmann's json writes object keys in sorted order: for demo.kv with ["storage"]
    // the dump is 86 characters.
    write_file(src / "main.js", std::string(100, 'j'));
    return src;
  }
  std::string sql(const std::string& statements) {
    return testing_support::sqlite_script(desk->app_home() / "app.db", statements, scratch.path());
  }

  // Declared first and so destroyed last, after the page and the process that uses the folder.
  // There is no TearDown; ending the test relies on this order.
  testing_support::ScratchDir scratch{"desk-plugins"};
  fs::path home;
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<testing_support::BridgePage> main;
};

TEST_F(DeskPlugins, InstallReadAndKeyValueStorageFromTheMainWindow) {
  auto src = make_source("demo.kv", {"storage"});
  // The blanks and the newline around the path must be trimmed, or the folder would not be found.
  auto installed = main->call("plugin_install_from_path", {{"path", "  " + src.string() + "\n"}});
  ASSERT_EQ(error_of(installed), "<ok>") << installed.dump();
  EXPECT_EQ(installed["payload"]["id"], "demo.kv");
  EXPECT_EQ(installed["payload"]["source"], "local");
  // The manifest and main.js: 86 + 100 bytes, a step of 3.
  std::vector<std::string> progress;
  // Events pushed during the install are gathered on the page; filtering by name keeps others out
  // of the comparison.
  for (auto& e : main->events)
    if (e.value("name", "") == "plugin://install-progress") progress.push_back(e["payload"].dump());
  // The order is fixed: 0 before the first file, 86 after the manifest, 86 + 100 = 186 after
  // main.js, then the same count once more with finished set.
  EXPECT_EQ(progress, (std::vector<std::string>{R"({"done":0,"finished":false,"total":186})",
                                                R"({"done":86,"finished":false,"total":186})",
                                                R"({"done":186,"finished":false,"total":186})",
                                                R"({"done":186,"finished":true,"total":186})"}));
  const auto root = desk->app_home() / "plugins" / "demo.kv";
  EXPECT_EQ(read_file(root / "main.js"), std::string(100, 'j'));
  auto state = json::parse(read_file(desk->app_home() / "plugins.json"));
  EXPECT_EQ(state["plugins"]["demo.kv"]["permissions"], json({"storage"}));

  // Two spaces trim to an empty path, so the message begins at its colon.
  EXPECT_EQ(error_of(main->call("plugin_install_from_path", {{"path", "  "}})), ": not a directory");
  EXPECT_EQ(main->call("plugin_read_file", {{"id", "demo.kv"}, {"name", "main.js"}})["payload"], std::string(100, 'j'));
  EXPECT_EQ(error_of(main->call("plugin_read_file", {{"id", "demo.kv"}, {"name", "../x"}})),
            "../x: not readable (want one of main.js, styles.css, manifest.json)");

  struct Step {
    const char* cmd;
    json args;
    std::string want;  // the payload's dump, or the error text
  };
  // The steps run in order and build on each other: k reads as null until it is set, then the
  // second set replaces the object with an array. An empty key is accepted, and deleting a key
  // that was not stored succeeds. The last two fail on the plugin id, one for having no record,
  // one for its form.
  const Step steps[] = {
      {"plugin_storage_get", {{"id", "demo.kv"}, {"key", "k"}}, "null"},
      {"plugin_storage_set", {{"id", "demo.kv"}, {"key", "k"}, {"value", {{"a", 1}}}}, "null"},
      {"plugin_storage_get", {{"id", "demo.kv"}, {"key", "k"}}, R"({"a":1})"},
      {"plugin_storage_set", {{"id", "demo.kv"}, {"key", "k"}, {"value", json::array({2, "x"})}}, "null"},
      {"plugin_storage_get", {{"id", "demo.kv"}, {"key", "k"}}, R"([2,"x"])"},
      {"plugin_storage_set", {{"id", "demo.kv"}, {"key", ""}, {"value", nullptr}}, "null"},
      {"plugin_storage_get", {{"id", "demo.kv"}, {"key", ""}}, "null"},
      {"plugin_storage_delete", {{"id", "demo.kv"}, {"key", "never"}}, "null"},
      {"plugin_storage_get", {{"id", "no.such"}, {"key", "k"}}, "no.such: plugin is not installed"},
      {"plugin_storage_get", {{"id", "Bad"}, {"key", "k"}},
       "Bad: invalid plugin id (want dot-separated [a-z0-9][a-z0-9-]* segments, 2..=64 bytes)"},
  };
  for (auto& s : steps) {
    auto r = main->call(s.cmd, s.args);
    EXPECT_EQ(r.value("ok", false) ? r["payload"].dump() : error_of(r), s.want) << s.cmd << " " << s.args.dump();
  }
  // A stored null and an absent key give the same reply, so only the table shows that the empty
  // key has a row holding the text null. The deleted key "never" left no row.
  EXPECT_EQ(sql("SELECT plugin_id, key, value FROM plugin_kv ORDER BY key;"), "demo.kv||null\ndemo.kv|k|[2,\"x\"]\n");

  // A value that is not JSON, planted behind the program's back.
  sql("INSERT INTO plugin_kv(plugin_id, key, value) VALUES('demo.kv', 'bad', '{not json');");
  // The error names the plugin and the key. Just its start is compared, because the rest is the
  // parser's own text.
  auto bad = error_of(main->call("plugin_storage_get", {{"id", "demo.kv"}, {"key", "bad"}}));
  EXPECT_TRUE(bad.starts_with("decode plugin_kv[demo.kv/bad]: ")) << bad;
  // Setting a value does not need the old one to decode, so a set repairs a key that a get cannot
  // read.
  EXPECT_EQ(error_of(main->call("plugin_storage_set", {{"id", "demo.kv"}, {"key", "bad"}, {"value", 1}})), "<ok>");
  EXPECT_EQ(main->call("plugin_storage_get", {{"id", "demo.kv"}, {"key", "bad"}})["payload"], 1);

  // Rights are read afresh for every call: a disabled plugin still reads, a
  // quarantined one neither writes nor deletes, `plugin.storage` is not `storage`.
  auto edit = [&](const std::function<void(json&)>& change) {
    // Changes one record and keeps the rest of the file, so a failure after an edit can be put
    // down to that record. No restart is needed between edit and call.
    auto s = json::parse(read_file(desk->app_home() / "plugins.json"));
    change(s["plugins"]["demo.kv"]);
    write_file(desk->app_home() / "plugins.json", s.dump());
  };
  // The get arguments, id and key, serve the delete call as well.
  const json get{{"id", "demo.kv"}, {"key", "k"}}, set{{"id", "demo.kv"}, {"key", "k"}, {"value", 3}};
  edit([](json& r) { r["enabled"] = false; });
  EXPECT_EQ(main->call("plugin_storage_get", get)["payload"], json::array({2, "x"}));
  EXPECT_EQ(error_of(main->call("plugin_storage_set", set)), "demo.kv: plugin is disabled");
  // enabled goes back to true so that the quarantine alone explains the refusal.
  edit([](json& r) { r["enabled"] = true; r["quarantined"] = true; });
  EXPECT_EQ(error_of(main->call("plugin_storage_delete", get)), "demo.kv: plugin is quarantined");
  // The quarantine is lifted for the same reason, leaving the permission as the sole cause. The
  // braces around one string make an array.
  edit([](json& r) { r["quarantined"] = false; r["permissions"] = {"plugin.storage"}; });
  EXPECT_EQ(error_of(main->call("plugin_storage_get", get)), "demo.kv: missing storage permission");
  // The array from the steps is still stored, so neither the refused set of 3 nor the refused
  // delete touched the row.
  EXPECT_EQ(sql("SELECT value FROM plugin_kv WHERE key='k';"), "[2,\"x\"]\n");
}

TEST_F(DeskPlugins, APluginPageActsOnlyForItself) {
  for (auto id : {"demo.mine", "demo.other"}) {
    auto r = main->call("plugin_install_from_path", {{"path", make_source(id, {"storage"}).string()}});
    ASSERT_EQ(error_of(r), "<ok>");
  }
  // The main window plants a value under the same key the page will use, so a mix-up between the
  // plugins would show.
  ASSERT_EQ(error_of(main->call("plugin_storage_set", {{"id", "demo.other"}, {"key", "k"}, {"value", "theirs"}})), "<ok>");
  auto mine = plugin_page("demo.mine");
  ASSERT_TRUE(mine->open());
  EXPECT_EQ(error_of(mine->call("plugin_storage_set", {{"id", "demo.mine"}, {"key", "k"}, {"value", "ours"}})), "<ok>");
  EXPECT_EQ(mine->call("plugin_storage_get", {{"id", "demo.mine"}, {"key", "k"}})["payload"], "ours");
  EXPECT_EQ(error_of(mine->call("plugin_storage_get", {{"id", "demo.other"}, {"key", "k"}})),
            "demo.other: not the calling plugin");
  EXPECT_EQ(error_of(mine->call("plugin_read_file", {{"id", "demo.other"}, {"name", "main.js"}})),
            "demo.other: not the calling plugin");
  // The source asks for the further right "agent". Had the install run, the record in plugins.json
  // would list it, and the next check would fail.
  EXPECT_EQ(error_of(mine->call("plugin_install_from_path", {{"path", make_source("demo.mine", {"storage", "agent"}).string()}})),
            "plugin_install_from_path: not available to plugin pages");
  auto state = json::parse(read_file(desk->app_home() / "plugins.json"));
  EXPECT_EQ(state["plugins"]["demo.mine"]["permissions"], json({"storage"}));
  // The main window is unchanged: it acts for either plugin.
  EXPECT_EQ(main->call("plugin_storage_get", {{"id", "demo.other"}, {"key", "k"}})["payload"], "theirs");
  // Key k now holds a different value for each plugin, so rows are kept apart by plugin id and the
  // page's write reached its own.
  EXPECT_EQ(main->call("plugin_storage_get", {{"id", "demo.mine"}, {"key", "k"}})["payload"], "ours");
}

}  // namespace
