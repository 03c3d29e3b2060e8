// Asset grants, reveal and the plugin scheme as the front end and a plugin
// page meet them: the real orvane-desk with a private HOME, commands through
// the bridge, assets through curl on the plugin's own host.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "support/bridge_page.hpp"
#include "support/curl.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::error_of;
using testing_support::read_file;
using testing_support::write_file;

const char* const kPics = "demo.pics";

json pics_record(const json& permissions) {
  return {{"version", "1.0.0"}, {"enabled", true}, {"source", "local"}, {"permissions", permissions},
          {"quarantined", false}, {"lastError", nullptr}, {"installedAt", 1}};
}

std::string asset_outcome_of(const json& reply) { return reply.value("ok", false) ? reply["payload"].dump() : error_of(reply); }

void write_recording_fake(const fs::path& path) {
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.argv.tmp\"\nmv \"$0.argv.tmp\" \"$0.argv\"\n");
  ::chmod(path.c_str(), 0755);
}

std::string recorded_argv(const fs::path& fake) {
  auto file = fs::path(fake.string() + ".argv");
  for (int i = 0; i < 250 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto text = fs::exists(file) ? read_file(file) : std::string();
  fs::remove(file);
  return text;
}

struct DeskAssets : ::testing::Test {
  void SetUp() override {
    fs::create_directories(app_home());
    set_plugins({{kPics, pics_record({"assets:directory", "plugin.storage", "assets:bundle"})},
                 {"demo.none", pics_record(json::array())}});
    write_recording_fake(fakes / "gdbus");
  }
  void start(const fs::path& as_home) {
    desk = std::make_unique<testing_support::DeskProcess>(
        as_home, std::map<std::string, std::string>{{"PATH", fakes.string() + ":/usr/bin:/bin"}});
    info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    main = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(main->open());
  }
  fs::path app_home() const { return home / ".orvane-desk"; }
  void set_plugins(const json& plugins) { write_file(app_home() / "plugins.json", json{{"plugins", plugins}}.dump()); }
  json state() { return json::parse(read_file(app_home() / "plugins.json")); }
  std::string call(const std::string& cmd, json args) {
    if (!args.contains("pluginId")) args["pluginId"] = kPics;
    return asset_outcome_of(main->call(cmd, args));
  }
  std::string grant(const std::string& path) { return call("plugin_asset_grant_directory", {{"path", path}}); }
  std::string plugin_host() const {
    return shell::Bridge::plugin_host_label(kPics) + ".pluginasset.localhost:" + std::to_string(info->port);
  }
  testing_support::CurlResult asset(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-H", "Host: " + plugin_host()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(info->port) + path);
    return testing_support::curl(scratch.path() / "curl", args);
  }

  testing_support::ScratchDir scratch{"desk-assets"};
  fs::path root = fs::canonical(scratch.path());
  fs::path home = root / "home";
  fs::path fakes = root / "fakes";
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<testing_support::BridgePage> main;
};

TEST_F(DeskAssets, GrantsListRevokeAndReveal) {
  for (int i = 0; i < 17; ++i) fs::create_directories(home / "proj" / std::to_string(i));
  fs::create_directories(home / "Pictures");
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / ".config" / "x");
  write_file(home / "proj" / "file.txt", "x");
  fs::create_directory_symlink(home / "proj" / "0", home / "linked");
  start(home);

  const std::string outside = std::string(kPics) + ": path is outside plugin.storage and granted asset directories";
  // Before any grant and before the first document.
  EXPECT_EQ(call("plugin_reveal_path", {{"path", (home / "proj" / "file.txt").string()}}), outside);

  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    auto r = json::parse(grant((home / "proj" / std::to_string(i)).string()));
    EXPECT_EQ(r["path"], (home / "proj" / std::to_string(i)).string());
    ids.push_back(r["grantId"]);
  }
  EXPECT_EQ(grant((home / "proj" / "16").string()), std::string(kPics) + ": at most 16 asset directories may be granted");
  EXPECT_EQ(call("plugin_asset_revoke_directory", {{"grantId", ids[15]}}), "null");
  auto last = json::parse(grant((home / "proj" / "16").string()));
  // The same folder again, also with a trailing separator: the first grant.
  EXPECT_EQ(json::parse(grant((home / "proj" / "16/").string()))["grantId"], last["grantId"]);
  EXPECT_EQ(json::parse(grant((home / "proj" / "16").string()))["grantId"], last["grantId"]);
  EXPECT_EQ(state()["assetDirectories"][kPics].size(), 16u);

  const std::string home_text = home.string();
  struct Row {
    std::string path, outcome;
  };
  std::vector<Row> rows = {
      {"proj/0", "an absolute existing path is required"},
      {home_text + "/proj/../Pictures", "parent traversal is forbidden"},
      {home_text + "/proj/file.txt", "asset directory must be an existing directory"},
      {home_text + "/linked", "path crosses a reparse point: " + home_text + "/linked"},
      {"/", "refusing to grant a sensitive directory: /"},
      {home_text, "refusing to grant a sensitive directory: " + home_text},
      {root.string(), "refusing to grant a sensitive directory: " + root.string()},
      {home_text + "/.ssh", "refusing to grant a sensitive directory: " + home_text + "/.ssh"},
      {app_home().string(), "refusing to grant a sensitive directory: " + app_home().string()},
      {home_text + "/.config/x", "refusing to grant a sensitive directory: " + home_text + "/.config/x"},
  };
  for (const auto& row : rows) EXPECT_EQ(grant(row.path), row.outcome) << row.path;
  EXPECT_EQ(state()["assetDirectories"][kPics].size(), 16u);

  // Reveal: a file of a granted folder reaches the file manager; a sibling does not.
  write_file(home / "proj" / "1" / "pic.png", "PNG");
  EXPECT_EQ(call("plugin_reveal_path", {{"path", (home / "proj" / "1" / "pic.png").string()}}), "null");
  EXPECT_NE(recorded_argv(fakes / "gdbus").find("file://" + (home / "proj" / "1" / "pic.png").string()),
            std::string::npos);
  EXPECT_EQ(call("plugin_reveal_path", {{"path", (home / "proj" / "file.txt").string()}}), outside);
  EXPECT_EQ(call("plugin_reveal_path", {{"pluginId", "demo.none"}, {"path", (home / "proj" / "1").string()}}),
            "demo.none: path is outside plugin.storage and granted asset directories");

  // Listing, an unknown id, and the last grant revoked.
  EXPECT_EQ(json::parse(call("plugin_asset_list_directories", json::object())).size(), 16u);
  EXPECT_EQ(call("plugin_asset_revoke_directory", {{"grantId", "00000000-0000-4000-8000-000000000000"}}), "null");
  for (const auto& g : json::parse(call("plugin_asset_list_directories", json::object())))
    EXPECT_EQ(call("plugin_asset_revoke_directory", {{"grantId", g["grantId"]}}), "null");
  EXPECT_FALSE(state().value("assetDirectories", json::object()).contains(kPics));
  EXPECT_EQ(call("plugin_asset_list_directories", json::object()), "[]");
  EXPECT_EQ(json::parse(grant((home / "Pictures").string()))["path"], (home / "Pictures").string());

  // A plugin page never grants, even for itself.
  const std::string plugin_origin = "http://" + shell::Bridge::plugin_host_label(kPics) + ".pluginasset.localhost:" +
                                    std::to_string(info->port);
  testing_support::BridgePage page(info->port, "localhost:" + std::to_string(info->port), "/ipc?label=main",
                                   {{"Origin", plugin_origin}, {"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(page.open());
  EXPECT_EQ(error_of(page.call("plugin_asset_grant_directory", {{"pluginId", kPics}, {"path", (home / "proj").string()}})),
            "plugin_asset_grant_directory: not available to plugin pages");
  EXPECT_EQ(asset_outcome_of(page.call("plugin_asset_list_directories", {{"pluginId", kPics}})).front(), '[');
}

TEST_F(DeskAssets, HomeReachedThroughALink) {
  fs::create_directories(home / "Pictures");
  fs::create_directory_symlink(home, root / "home-link");
  start(root / "home-link");
  auto r = json::parse(grant((root / "home-link" / "Pictures").string()));
  EXPECT_EQ(r["path"], (home / "Pictures").string());
  EXPECT_EQ(state()["assetDirectories"][kPics][0]["path"], (home / "Pictures").string());
}

TEST_F(DeskAssets, SchemeThroughTheBridge) {
  write_file(app_home() / "plugins" / kPics / "main.js", "console.log(1)");
  write_file(home / "Pictures" / "a.html", "<script>1</script>");
  write_file(home / "Pictures" / "b.png", "PNG");
  start(home);
  auto id = json::parse(grant((home / "Pictures").string()))["grantId"].get<std::string>();
  const std::string app_origin = "http://localhost:" + std::to_string(info->port);
  const std::string own_origin = "http://" + plugin_host();
  const std::string base = std::string("/") + kPics;

  auto js = asset(base + "/bundle/main.js", {"-H", "Origin: " + app_origin});
  EXPECT_EQ(js.status, 200) << js.body;
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.header("content-type"), "text/javascript");
  EXPECT_FALSE(js.has("content-security-policy"));
  EXPECT_EQ(js.header("access-control-allow-origin"), app_origin);
  EXPECT_EQ(js.header("cache-control"), "no-store");

  auto own = asset(base + "/dir/" + id + "/a.html", {"-H", "Origin: " + own_origin});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.header("content-type"), "application/octet-stream");
  EXPECT_TRUE(own.has("content-security-policy"));
  EXPECT_FALSE(own.has("access-control-allow-origin"));

  auto head = asset(base + "/dir/" + id + "/b.png", {"-I", "-H", "Origin: " + own_origin});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "3");
  EXPECT_EQ(head.header("content-type"), "image/png");
  EXPECT_EQ(asset(base + "/bundle/main.js", {"-X", "PUT", "-H", "Origin: " + own_origin}).header("allow"),
            "GET, HEAD, OPTIONS");
  EXPECT_EQ(asset(base + "/bundle/main.js", {"-X", "OPTIONS", "-H", "Origin: " + own_origin}).status, 204);
  EXPECT_EQ(asset(base + "/bundle/%2e%2e/x", {"-H", "Origin: " + own_origin}).status, 400);

  ASSERT_EQ(::mkfifo((home / "Pictures" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(asset(base + "/dir/" + id + "/pipe", {"-H", "Origin: " + own_origin}).status, 404);
  EXPECT_EQ(call("plugin_asset_revoke_directory", {{"grantId", id}}), "null");
  EXPECT_EQ(asset(base + "/dir/" + id + "/b.png", {"-H", "Origin: " + own_origin}).status, 403);
}

}  // namespace
