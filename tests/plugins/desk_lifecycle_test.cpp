// The registry's whole-plugin commands as the front end meets them: the real
// orvane-desk with a private HOME, through the bridge; plugins.json and the
// folders checked on disk, key-value rows with the sqlite3 program.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/peers.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::error_of;
using testing_support::read_file;
using testing_support::write_file;

// Starts a fresh orvane-desk process for each test and drives it as the main window does, through
// commands sent over the bridge. SetUp resolves the scratch HOME, starts the process, waits for
// its port and token, then opens the page, and each step needs the one before. The tests change
// state through commands or by rewriting plugins.json between them, and read results back from the
// reply, the registry file, the document folders and app.db. Destruction runs against declaration
// order, so the page goes first and the scratch folder's owner last.
struct DeskLifecycle : ::testing::Test {
  void SetUp() override {
    home = fs::canonical(scratch.path());
    fs::create_directories(home / ".orvane-desk");
    desk = std::make_unique<testing_support::DeskProcess>(home);
    info = desk->wait_ready();
    // A fatal failure in SetUp makes gtest skip the test body. The process's stderr goes into the
    // message because a failed start leaves little else to go by.
    ASSERT_TRUE(info) << desk->stderr_text();
    main = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(main->open());
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed SetUp, so desk is still null here if SetUp threw
    // before creating it.
    if (desk) desk->stop(SIGTERM);
  }
  fs::path app_home() const { return desk->app_home(); }
  // One registry entry in the form plugins.json holds. Braces around a single string become a JSON
  // array, so record({"storage"}) gives the permissions ["storage"].
  static json record(const json& permissions, const std::string& source = "local") {
    return {{"version", "1.0.0"}, {"enabled", true}, {"source", source}, {"permissions", permissions},
            {"quarantined", false}, {"lastError", nullptr}, {"installedAt", 1}};
  }
  // Replaces the whole file, so entries and tombstones that the given state lacks are gone. The
  // running process works from the new content at its next command, which lets a test plant
  // records that no install made.
  void set_state(const json& state) { write_file(app_home() / "plugins.json", state.dump()); }
  json state() { return json::parse(read_file(app_home() / "plugins.json")); }
  // The payload's dump, or the failure text.
  std::string call(const std::string& cmd, json args = json::object()) {
    auto reply = main->call(cmd, std::move(args));
    // A command without a result answers with JSON null, so its success reads as the text null,
    // and a string payload keeps its quotes in the dump.
    return reply.value("ok", false) ? reply["payload"].dump() : error_of(reply);
  }
  // For commands that must succeed. The check is an EXPECT because gtest's ASSERT macros cannot be
  // used in a function that returns a value.
  json payload(const std::string& cmd, json args = json::object()) {
    auto reply = main->call(cmd, std::move(args));
    EXPECT_EQ(error_of(reply), "<ok>") << cmd << " " << reply.dump();
    return reply["payload"];
  }
  // The folder's name comes from the id, so a second call for the same id rewrites the same files;
  // the reinstall of demo.keep relies on that.
  fs::path make_source(const std::string& id, const json& permissions) {
    auto src = home / ("src-" + id);
    fs::create_directories(src);
    write_file(src / "manifest.json",
               json{{"id", id}, {"name", "Demo " + id}, {"version", "1.0.0"}, {"tier", "js"}, {"permissions", permissions}}
                   .dump());
    write_file(src / "main.js", "//");
    return src;
  }
  std::string sql(const std::string& statements) {
    return testing_support::sqlite_script(app_home() / "app.db", statements, scratch.path());
  }
  fs::path docs(const std::string& id) { return app_home() / "plugin-data" / id; }

  testing_support::ScratchDir scratch{"desk-lifecycle"};
  fs::path home;
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<testing_support::BridgePage> main;
};

TEST_F(DeskLifecycle, ListEnableQuarantineAndTheirEdges) {
  // No plugins.json: an empty list, and only the lock file appears.
  EXPECT_EQ(call("plugin_list"), "[]");
  EXPECT_FALSE(fs::exists(app_home() / "plugins.json"));
  EXPECT_TRUE(fs::exists(app_home() / "plugins.json.lock"));

  // Never installed: the record is made with source "builtin".
  auto q = payload("plugin_quarantine", {{"id", "demo.never"}, {"error", "crashed"}});
  EXPECT_EQ(q["name"], "demo.never");
  EXPECT_EQ(q["source"], "builtin");
  EXPECT_EQ(q["version"], "");
  EXPECT_EQ(q["permissions"], json::array());
  EXPECT_EQ(q["enabled"], true);
  EXPECT_EQ(q["quarantined"], true);
  EXPECT_EQ(q["lastError"], "crashed");
  // Enabling is also the way out of quarantine: the flag and the error text are both cleared,
  // although enabled was already true.
  auto e = payload("plugin_set_enabled", {{"id", "demo.never"}, {"enabled", true}});
  EXPECT_EQ(e["quarantined"], false);
  EXPECT_EQ(e["lastError"], nullptr);
  // A disabled plugin stays disabled when quarantined.
  payload("plugin_set_enabled", {{"id", "demo.never"}, {"enabled", false}});
  EXPECT_EQ(payload("plugin_quarantine", {{"id", "demo.never"}, {"error", ""}})["enabled"], false);

  // Each error is looked for as a part of the reply, because the id rule's full text is longer.
  // "Bad Id" and "../x" fail on their form; demo.absent is well formed and fails because it has no
  // record.
  const struct { const char* cmd; json args; const char* error; } refused[] = {
      {"plugin_set_enabled", {{"id", "Bad Id"}, {"enabled", true}}, "invalid plugin id"},
      {"plugin_quarantine", {{"id", "../x"}, {"error", "x"}}, "invalid plugin id"},
      {"plugin_uninstall", {{"id", "demo.absent"}, {"deleteData", false}}, "demo.absent: plugin not installed"},
  };
  for (const auto& r : refused) EXPECT_NE(call(r.cmd, r.args).find(r.error), std::string::npos) << r.cmd;

  // Without a manifest: the id as name, an empty tier and the record's
  // permissions; with one, the manifest's texts but still the record's rights.
  set_state({{"plugins", {{"demo.bare", record({"storage"})}, {"demo.full", record({"storage"})}}}});
  // Only demo.full gets a folder; demo.bare stays a record alone. The new state also dropped
  // demo.never, hence two rows below.
  fs::create_directories(app_home() / "plugins" / "demo.full");
  write_file(app_home() / "plugins" / "demo.full" / "manifest.json",
             json{{"id", "demo.full"}, {"name", "Full"}, {"version", "2.0.0"}, {"tier", "js"},
                  {"permissions", {"storage", "network"}}}
                 .dump());
  auto rows = payload("plugin_list");
  ASSERT_EQ(rows.size(), 2u);
  // Taking rows by index relies on the list being in id order, demo.bare before demo.full.
  EXPECT_EQ(rows[0]["id"], "demo.bare");
  EXPECT_EQ(rows[0]["name"], "demo.bare");
  EXPECT_EQ(rows[0]["tier"], "");
  EXPECT_EQ(rows[1]["name"], "Full");
  EXPECT_EQ(rows[1]["version"], "2.0.0");
  // The manifest on disk asks for storage and network while the record grants storage alone, so
  // editing an installed manifest widens nothing here.
  EXPECT_EQ(rows[1]["permissions"], json({"storage"}));

  // A plugin page may list but not change the registry.
  auto page = testing_support::plugin_page_channel(info->port, info->token, "demo.full");
  auto& plugin = *page;
  ASSERT_TRUE(plugin.open());
  EXPECT_EQ(plugin.call("plugin_list", json::object())["payload"].size(), 2u);
  // The page belongs to demo.full and is refused even for its own id. The expected text begins
  // with the command's name, as in "plugin_uninstall: not available to plugin pages".
  for (auto [cmd, args] : {std::pair<const char*, json>{"plugin_set_enabled", {{"id", "demo.full"}, {"enabled", false}}},
                           {"plugin_quarantine", {{"id", "demo.full"}, {"error", "x"}}},
                           {"plugin_uninstall", {{"id", "demo.full"}, {"deleteData", true}}}})
    EXPECT_EQ(error_of(plugin.call(cmd, args)), std::string(cmd) + ": not available to plugin pages");
  // The refused calls would have set this to false or removed the entry, so true shows that
  // neither of those took effect.
  EXPECT_EQ(state()["plugins"]["demo.full"]["enabled"], true);
}

TEST_F(DeskLifecycle, UninstallWithAndWithoutData) {
  // A failed ASSERT returns from the lambda alone, so the test body goes on, and the lambda must
  // return nothing. Both rights are requested because write_doc stores a document, which needs
  // plugin.storage, and a key-value row, which needs storage.
  auto install = [&](const std::string& id) {
    auto r = main->call("plugin_install_from_path", {{"path", make_source(id, {"storage", "plugin.storage"}).string()}});
    ASSERT_EQ(error_of(r), "<ok>") << r.dump();
  };
  auto write_doc = [&](const std::string& id) {
    auto r = main->call("plugin_document_storage_write_text_atomic",
                        {{"pluginId", id}, {"relativePath", "a.md"}, {"content", "kept"}});
    ASSERT_EQ(error_of(r), "<ok>") << r.dump();
    ASSERT_EQ(error_of(main->call("plugin_storage_set", {{"id", id}, {"key", "k"}, {"value", 1}})), "<ok>");
  };

  // Without data: folder and record gone, a tombstone, documents and rows kept;
  // a reinstall finds them again and drops the tombstone.
  install("demo.keep");
  write_doc("demo.keep");
  EXPECT_EQ(call("plugin_uninstall", {{"id", "demo.keep"}, {"deleteData", false}}), "null");
  EXPECT_FALSE(fs::exists(app_home() / "plugins" / "demo.keep"));
  EXPECT_FALSE(state()["plugins"].contains("demo.keep"));
  // The tombstone marks rows kept for a plugin that is no longer installed; once it is old enough,
  // a listing purges them.
  EXPECT_TRUE(state()["kvTombstones"].contains("demo.keep"));
  EXPECT_EQ(read_file(docs("demo.keep") / "a.md"), "kept");
  EXPECT_EQ(sql("SELECT key FROM plugin_kv WHERE plugin_id='demo.keep';"), "k\n");
  install("demo.keep");
  EXPECT_FALSE(state()["kvTombstones"].contains("demo.keep"));
  EXPECT_NE(call("plugin_document_storage_read_text", {{"pluginId", "demo.keep"}, {"relativePath", "a.md"}}).find("kept"),
            std::string::npos);
  EXPECT_EQ(call("plugin_storage_get", {{"id", "demo.keep"}, {"key", "k"}}), "1");

  // With data: documents, rows and the storage choice all go.
  EXPECT_EQ(call("plugin_uninstall", {{"id", "demo.keep"}, {"deleteData", true}}), "null");
  EXPECT_FALSE(fs::exists(docs("demo.keep")));
  EXPECT_EQ(sql("SELECT count(*) FROM plugin_kv WHERE plugin_id='demo.keep';"), "0\n");
  // With the rows already deleted there is nothing to purge later, so a full uninstall leaves no
  // tombstone.
  EXPECT_FALSE(state()["kvTombstones"].contains("demo.keep"));

  // Data never created; a record whose folder was deleted by hand.
  install("demo.nodata");
  EXPECT_EQ(call("plugin_uninstall", {{"id", "demo.nodata"}, {"deleteData", true}}), "null");
  install("demo.handgone");
  fs::remove_all(app_home() / "plugins" / "demo.handgone");
  // The record decides whether a plugin is installed. The first uninstall succeeds without the
  // folder, and the second fails because the record went with the first.
  EXPECT_EQ(call("plugin_uninstall", {{"id", "demo.handgone"}, {"deleteData", false}}), "null");
  EXPECT_FALSE(state()["plugins"].contains("demo.handgone"));
  EXPECT_EQ(call("plugin_uninstall", {{"id", "demo.handgone"}, {"deleteData", false}}),
            "demo.handgone: plugin not installed");

  // A link in the data folder is refused before anything is deleted.
  install("demo.linked");
  write_doc("demo.linked");
  auto outside = home / "outside";
  fs::create_directories(outside);
  write_file(outside / "precious", "p");
  // The link sits among the plugin's documents and leads out to a folder with a file of its own. A
  // recursive delete that followed it would take "precious" along.
  fs::create_directory_symlink(outside, docs("demo.linked") / "link");
  // The message names the link, not its target. The checks after it show that the program folder,
  // the record, the linked file and the stored row all outlived the refusal.
  EXPECT_EQ(call("plugin_uninstall", {{"id", "demo.linked"}, {"deleteData", true}}),
            "refusing to delete " + (docs("demo.linked") / "link").string() + ": it is a reparse point");
  EXPECT_TRUE(fs::exists(app_home() / "plugins" / "demo.linked" / "manifest.json"));
  EXPECT_TRUE(state()["plugins"].contains("demo.linked"));
  EXPECT_EQ(read_file(outside / "precious"), "p");
  EXPECT_EQ(sql("SELECT count(*) FROM plugin_kv WHERE plugin_id='demo.linked';"), "1\n");
}

TEST_F(DeskLifecycle, AnOldTombstoneIsPurgedByTheListing) {
  ASSERT_EQ(error_of(main->call("plugin_install_from_path", {{"path", make_source("demo.old", {"storage"}).string()}})),
            "<ok>");
  ASSERT_EQ(error_of(main->call("plugin_storage_set", {{"id", "demo.old"}, {"key", "k"}, {"value", 1}})), "<ok>");
  ASSERT_EQ(call("plugin_uninstall", {{"id", "demo.old"}, {"deleteData", false}}), "null");
  auto s = state();
  // Tombstone times are Unix seconds: 1000 is under 17 minutes into 1970. The uninstall's own time
  // is overwritten, since the test cannot wait for it to age.
  s["kvTombstones"]["demo.old"] = 1000;  // 1970
  s["kvTombstones"]["demo.fresh"] = 4102444800;  // 2100
  set_state(s);
  // Although it is a query, plugin_list does the purge, deleting the old plugin's rows together
  // with its tombstone.
  EXPECT_EQ(call("plugin_list"), "[]");
  EXPECT_EQ(state()["kvTombstones"], json({{"demo.fresh", 4102444800}}));
  EXPECT_EQ(sql("SELECT count(*) FROM plugin_kv WHERE plugin_id='demo.old';"), "0\n");
}

TEST_F(DeskLifecycle, DisableQuarantineAndUninstallStopThePluginsProcesses) {
  auto bin = home / ".local/bin";
  fs::create_directories(bin);
  // The script starts sleep in the background and writes that child's pid, not its own, to the
  // file named by its first argument. The test therefore watches a process started by the plugin's
  // program, and killing the shell alone would not pass. Sixty seconds outlast the waits of a
  // round, so sleep does not end by itself first.
  write_file(bin / "sleeper", "#!/bin/sh\nsleep 60 & echo $! > \"$1\"; wait\n");
  fs::permissions(bin / "sleeper", fs::perms::owner_all);
  // The right names the program, exec:sleeper. No folder exists under plugins for demo.exec, so
  // spawning and uninstalling work from the record alone.
  set_state({{"plugins", {{"demo.exec", record({"exec:sleeper"})}}}});
  int n = 0;
  auto spawn = [&] {
    // A new file for each spawn keeps a pid of an earlier round from being read.
    auto pidfile = scratch / ("pid-" + std::to_string(n++));
    auto r = main->call("plugin_exec_spawn", {{"pluginId", "demo.exec"}, {"bin", "sleeper"},
                                              {"args", {pidfile.string()}}, {"lifecycle", "plugin"}});
    EXPECT_EQ(error_of(r), "<ok>") << r.dump();
    // The shell creates the file before echo fills it, so an empty file still means waiting. The
    // loop gives up after 200 turns of 20 ms, about 4 seconds.
    for (int i = 0; i < 200 && (!fs::exists(pidfile) || read_file(pidfile).empty()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // -1 stands for a program whose file did not appear; each caller asserts a pid above 0 before
    // using it.
    return fs::exists(pidfile) ? std::stol(read_file(pidfile)) : -1L;
  };
  const auto gone = [](long pid) { return testing_support::wait_gone(pid, std::chrono::seconds(5)); };

  long pid = spawn();
  ASSERT_GT(pid, 0);
  payload("plugin_set_enabled", {{"id", "demo.exec"}, {"enabled", true}});
  // A kill could arrive shortly after the reply, so the check waits a moment before it looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(testing_support::process_gone(pid));  // enabling kills nothing
  payload("plugin_set_enabled", {{"id", "demo.exec"}, {"enabled", false}});
  EXPECT_TRUE(gone(pid));

  // Undoes the disabling of the round before; further down the same call lifts the quarantine.
  payload("plugin_set_enabled", {{"id", "demo.exec"}, {"enabled", true}});
  pid = spawn();
  ASSERT_GT(pid, 0);
  payload("plugin_quarantine", {{"id", "demo.exec"}, {"error", "bad"}});
  EXPECT_TRUE(gone(pid));

  payload("plugin_set_enabled", {{"id", "demo.exec"}, {"enabled", true}});
  pid = spawn();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(call("plugin_uninstall", {{"id", "demo.exec"}, {"deleteData", false}}), "null");
  EXPECT_TRUE(gone(pid));
}

}  // namespace
