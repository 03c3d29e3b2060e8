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

#include "core/command_table.hpp"
#include "core/context/access.hpp"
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

// The plugin that call, asset and plugin_host work for by default. SetUp also lists demo.none, the
// same record with an empty permission array, as the counterpart that holds nothing.
const char* const kPics = "demo.pics";

json pics_record(const json& permissions) {
  return {{"version", "1.0.0"}, {"enabled", true}, {"source", "local"}, {"permissions", permissions},
          {"quarantined", false}, {"lastError", nullptr}, {"installedAt", 1}};
}

// Flattens a reply to one string so that a single EXPECT_EQ covers success and failure. A good
// reply gives its payload as JSON text, so null reads "null" and the number 7 reads "7"; a reply
// whose ok is false or absent gives its error text.
std::string asset_outcome_of(const json& reply) { return reply.value("ok", false) ? reply["payload"].dump() : error_of(reply); }

// Puts a shell script at path that records its arguments instead of acting on them, one per line,
// in a file named after the script plus ".argv". The execute bits are needed for it to be started
// through PATH.
void write_recording_fake(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // The arguments go to a temporary name first and are then renamed. recorded_argv polls for the
  // final name, so it never finds a file that is still half written.
  write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.argv.tmp\"\nmv \"$0.argv.tmp\" \"$0.argv\"\n");
  ::chmod(path.c_str(), 0755);
}

// Waits up to five seconds (250 polls of 20 ms) for the fake's record, since the fake runs in
// another process and may finish after the command's reply. Returns an empty string when nothing
// came. The record is removed after reading, so the next call waits for a new run and cannot see
// an old one.
std::string recorded_argv(const fs::path& fake) {
  auto file = fs::path(fake.string() + ".argv");
  for (int i = 0; i < 250 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto text = fs::exists(file) ? read_file(file) : std::string();
  fs::remove(file);
  return text;
}

// Runs one desk process per test on its own scratch directory. SetUp writes the plugin list and
// the fake gdbus, the test adds the files it needs and then calls start, which fills desk, info
// and main. Commands go through main by way of call and grant, HTTP requests go through asset;
// these and plugin_host read what start filled, so none of them may be used before it. state looks
// at the same plugins.json from the outside, to check what was persisted.
struct DeskAssets : ::testing::Test {
  void SetUp() override {
    fs::create_directories(app_home());
    set_plugins({{kPics, pics_record({"assets:directory", "plugin.storage", "assets:bundle", "storage"})},
                 {"demo.none", pics_record(json::array())}});
    write_recording_fake(fakes / "gdbus");
  }
  // Takes the home as an argument because HomeReachedThroughALink starts the process on a symlink
  // to the fixture's home, while SetUp has already written the files at the real one.
  void start(const fs::path& as_home) {
    // The fakes directory stands first in PATH, so a lookup of gdbus finds the recording script
    // before a real one in /usr/bin.
    desk = std::make_unique<testing_support::DeskProcess>(
        as_home, std::map<std::string, std::string>{{"PATH", fakes.string() + ":/usr/bin:/bin"}});
    info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    main = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(main->open());
  }
  fs::path app_home() const { return home / ".orvane-desk"; }
  // Replaces the whole file, including any grants stored beside "plugins", so it belongs before
  // start.
  void set_plugins(const json& plugins) { write_file(app_home() / "plugins.json", json{{"plugins", plugins}}.dump()); }
  // Reads the file anew on each call, so a check on it shows what the process has written to disk
  // and not just what it answered.
  json state() { return json::parse(read_file(app_home() / "plugins.json")); }
  // Fills in the default plugin unless the caller names one, which is how the reveal check asks
  // for demo.none. args is a copy, so the caller's object stays as it was.
  std::string call(const std::string& cmd, json args) {
    if (!args.contains("pluginId")) args["pluginId"] = kPics;
    return asset_outcome_of(main->call(cmd, args));
  }
  // On success the result is JSON text with path and grantId, to be parsed by the caller; on
  // refusal it is the bare error message.
  std::string grant(const std::string& path) { return call("plugin_asset_grant_directory", {{"path", path}}); }
  std::string plugin_host() const {
    return shell::Bridge::plugin_host_label(kPics) + ".pluginasset.localhost:" + std::to_string(info->port);
  }
  // A request of the plugin's page, which holds its host's cookie.
  testing_support::CurlResult asset(const std::string& path, std::vector<std::string> extra = {}) {
    // The secret is fetched on the first request and kept for the rest of the test. It comes from
    // the address the desktop gives for the plugin's page, so this needs the port and token from
    // start.
    if (secret.empty())
      secret = testing_support::page_secret_of(testing_support::page_address(
          info->port, info->token, testing_support::plugin_host(kPics), std::string("/") + kPics + "/bundle/"));
    std::vector<std::string> args = {"-H", "Host: " + plugin_host(), "-H",
                                     "Cookie: " + testing_support::page_cookie(info->port, secret)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(info->port) + path);
    return testing_support::curl(scratch.path() / "curl", args);
  }

  // The order of the fields matters. root is made from scratch, home and fakes from root, and
  // members are initialised as declared. Destruction runs the other way: the page goes before the
  // process, and the process before its directory.
  testing_support::ScratchDir scratch{"desk-assets"};
  // Canonical, because the tests compare paths as text and the desk reports resolved ones. A
  // temporary directory that is itself reached through a link would otherwise give different
  // strings for the same folder.
  fs::path root = fs::canonical(scratch.path());
  fs::path home = root / "home";
  fs::path fakes = root / "fakes";
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<testing_support::BridgePage> main;
  std::string secret;
};

TEST_F(DeskAssets, GrantsListRevokeAndReveal) {
  // Seventeen folders for a limit of sixteen: 0 to 15 fill it and 16 is the one too many.
  for (int i = 0; i < 17; ++i) fs::create_directories(home / "proj" / std::to_string(i));
  fs::create_directories(home / "Pictures");
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / ".config" / "x");
  write_file(home / "proj" / "file.txt", "x");
  // A link inside the home to a folder that could be granted under its real name, so the refusal
  // further down is due to the link alone.
  fs::create_directory_symlink(home / "proj" / "0", home / "linked");
  start(home);

  const std::string outside = std::string(kPics) + ": path is outside plugin.storage and granted asset directories";
  // Before any grant and before the first document.
  EXPECT_EQ(call("plugin_reveal_path", {{"path", (home / "proj" / "file.txt").string()}}), outside);

  std::vector<std::string> ids;
  // Fills the limit exactly. The ids are kept so that one grant can be given back below.
  for (int i = 0; i < 16; ++i) {
    auto r = json::parse(grant((home / "proj" / std::to_string(i)).string()));
    EXPECT_EQ(r["path"], (home / "proj" / std::to_string(i)).string());
    ids.push_back(r["grantId"]);
  }
  // The seventeenth folder is refused until a grant is revoked; after that the same folder is
  // accepted, which shows that revoking frees a place.
  EXPECT_EQ(grant((home / "proj" / "16").string()), std::string(kPics) + ": at most 16 asset directories may be granted");
  EXPECT_EQ(call("plugin_asset_revoke_directory", {{"grantId", ids[15]}}), "null");
  auto last = json::parse(grant((home / "proj" / "16").string()));
  // The same folder again, also with a trailing separator: the first grant.
  EXPECT_EQ(json::parse(grant((home / "proj" / "16/").string()))["grantId"], last["grantId"]);
  // The limit is full again at this point, so a repeated grant must be recognised before the count
  // is checked, or it would be refused instead of giving the first id.
  EXPECT_EQ(json::parse(grant((home / "proj" / "16").string()))["grantId"], last["grantId"]);
  EXPECT_EQ(state()["assetDirectories"][kPics].size(), 16u);

  const std::string home_text = home.string();
  struct Row {
    std::string path, outcome;
  };
  // One row for each way a path is turned down. The second resolves to the existing Pictures
  // folder and is refused for its ".." alone. The sensitive ones include the parent of the home
  // (root) and a folder below .config, not just the named directories themselves. Sixteen grants
  // are held while these run, so the expected texts also fix the order: the path is judged before
  // the limit.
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
  // A refused path leaves nothing behind in the stored list.
  EXPECT_EQ(state()["assetDirectories"][kPics].size(), 16u);

  // Reveal: a file of a granted folder reaches the file manager; a sibling does not.
  write_file(home / "proj" / "1" / "pic.png", "PNG");
  EXPECT_EQ(call("plugin_reveal_path", {{"path", (home / "proj" / "1" / "pic.png").string()}}), "null");
  EXPECT_NE(recorded_argv(fakes / "gdbus").find("file://" + (home / "proj" / "1" / "pic.png").string()),
            std::string::npos);
  // file.txt lies in proj, the parent of the granted folders. A grant reaches down from its folder
  // and not up or sideways.
  EXPECT_EQ(call("plugin_reveal_path", {{"path", (home / "proj" / "file.txt").string()}}), outside);
  // proj/1 is granted to demo.pics, yet demo.none gets the same refusal as for an ungranted path:
  // grants belong to one plugin.
  EXPECT_EQ(call("plugin_reveal_path", {{"pluginId", "demo.none"}, {"path", (home / "proj" / "1").string()}}),
            "demo.none: path is outside plugin.storage and granted asset directories");

  // Listing, an unknown id, and the last grant revoked.
  EXPECT_EQ(json::parse(call("plugin_asset_list_directories", json::object())).size(), 16u);
  // Revoking an id that does not exist answers like a real revoke, so a caller may repeat it
  // without handling an error.
  EXPECT_EQ(call("plugin_asset_revoke_directory", {{"grantId", "00000000-0000-4000-8000-000000000000"}}), "null");
  // The list is parsed once before the loop, so revoking entries while walking it does not disturb
  // the iteration.
  for (const auto& g : json::parse(call("plugin_asset_list_directories", json::object())))
    EXPECT_EQ(call("plugin_asset_revoke_directory", {{"grantId", g["grantId"]}}), "null");
  // With the last grant gone the plugin's key is dropped and no empty array stays. The default
  // object covers the case that "assetDirectories" is absent altogether.
  EXPECT_FALSE(state().value("assetDirectories", json::object()).contains(kPics));
  EXPECT_EQ(call("plugin_asset_list_directories", json::object()), "[]");
  EXPECT_EQ(json::parse(grant((home / "Pictures").string()))["path"], (home / "Pictures").string());

  // A plugin page never grants, even for itself.
  auto channel = testing_support::plugin_page_channel(info->port, info->token, kPics);
  auto& page = *channel;
  ASSERT_TRUE(page.open());
  // The page names its own plugin and an existing folder, so what is refused is the caller and not
  // the arguments.
  EXPECT_EQ(error_of(page.call("plugin_asset_grant_directory", {{"pluginId", kPics}, {"path", (home / "proj").string()}})),
            "plugin_asset_grant_directory: not available to plugin pages");
  // Listing stays open to the page. A JSON array starts with '[', which an error text would not,
  // so the first character is enough to tell them apart.
  EXPECT_EQ(asset_outcome_of(page.call("plugin_asset_list_directories", {{"pluginId", kPics}})).front(), '[');
}

// A link in the path of HOME itself is followed, unlike the link inside the home that the test
// above sees refused.
TEST_F(DeskAssets, HomeReachedThroughALink) {
  fs::create_directories(home / "Pictures");
  fs::create_directory_symlink(home, root / "home-link");
  start(root / "home-link");
  auto r = json::parse(grant((root / "home-link" / "Pictures").string()));
  // Asked through the link, the grant is answered with the real path, and the stored entry below
  // holds the same, so later comparisons work on one spelling.
  EXPECT_EQ(r["path"], (home / "Pictures").string());
  EXPECT_EQ(state()["assetDirectories"][kPics][0]["path"], (home / "Pictures").string());
}

// One request per rule of the plugin's host: bundle files against granted files, the application's
// origin against the plugin's own, the methods, and paths that must not be served.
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
  // A bundle script comes with its real type and without a policy; the granted HTML file below
  // gets the opposite treatment.
  EXPECT_FALSE(js.has("content-security-policy"));
  // The application's page is another origin than the plugin's host, so it needs this header to
  // read the answer. The request from the plugin's own origin below gets none.
  EXPECT_EQ(js.header("access-control-allow-origin"), app_origin);
  EXPECT_EQ(js.header("cache-control"), "no-store");

  auto own = asset(base + "/dir/" + id + "/a.html", {"-H", "Origin: " + own_origin});
  EXPECT_EQ(own.status, 200);
  // The HTML file from a granted folder is sent as plain bytes and with a policy, so a browser
  // does not take it for a page. The PNG below keeps its image type.
  EXPECT_EQ(own.header("content-type"), "application/octet-stream");
  EXPECT_TRUE(own.has("content-security-policy"));
  EXPECT_FALSE(own.has("access-control-allow-origin"));

  // -I makes curl send HEAD. The length is still that of the file, three bytes for "PNG".
  auto head = asset(base + "/dir/" + id + "/b.png", {"-I", "-H", "Origin: " + own_origin});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "3");
  EXPECT_EQ(head.header("content-type"), "image/png");
  // PUT is answered with the list of methods the host takes.
  EXPECT_EQ(asset(base + "/bundle/main.js", {"-X", "PUT", "-H", "Origin: " + own_origin}).header("allow"),
            "GET, HEAD, OPTIONS");
  EXPECT_EQ(asset(base + "/bundle/main.js", {"-X", "OPTIONS", "-H", "Origin: " + own_origin}).status, 204);
  // %2e%2e decodes to "..". The encoded form is refused as a bad request, not looked up and
  // reported as not found.
  EXPECT_EQ(asset(base + "/bundle/%2e%2e/x", {"-H", "Origin: " + own_origin}).status, 400);

  // Opening a pipe for reading blocks until a writer comes, and none does here. The 404 shows that
  // the entry is turned down instead of holding the request.
  ASSERT_EQ(::mkfifo((home / "Pictures" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(asset(base + "/dir/" + id + "/pipe", {"-H", "Origin: " + own_origin}).status, 404);
  EXPECT_EQ(call("plugin_asset_revoke_directory", {{"grantId", id}}), "null");
  // The file is still there and the cookie still goes along; the revoked grant alone turns the
  // answer to 403.
  EXPECT_EQ(asset(base + "/dir/" + id + "/b.png", {"-H", "Origin: " + own_origin}).status, 403);
}

// Anyone on the machine can write a plugin page's Origin; only the page the
// desktop opened holds its host's secret. Without it neither the command
// channel nor the plugin's host answers, whatever the forgery.
TEST_F(DeskAssets, AForgedPluginPageIsRefused) {
  write_file(home / "Pictures" / "b.png", "PNG");
  start(home);
  auto id = json::parse(grant((home / "Pictures").string()))["grantId"].get<std::string>();
  const auto port = std::to_string(info->port);
  const std::string own_host = plugin_host();
  const std::string own = "http://" + own_host;
  const std::string app = "http://localhost:" + port;
  // Two genuine secrets, issued for other hosts. Their refusal below shows that a secret counts
  // for its own host only, not merely that unknown values fail.
  const auto other = testing_support::page_secret_of(
      testing_support::page_address(info->port, info->token, testing_support::plugin_host("demo.none"), "/demo.none/"));
  const auto preview = testing_support::page_secret_of(
      testing_support::page_address(info->port, info->token, "pallix-preview.localhost", "/__artifact/x"));
  // An empty secret would quietly turn the forgeries that use it into repeats of the ones without
  // any secret.
  ASSERT_FALSE(other.empty());
  ASSERT_FALSE(preview.empty());
  struct Forgery {
    std::string what, host, query;
    testing_support::BridgePage::Headers headers;
  };
  // host picks where the channel is asked for, the application's host or the plugin's own, and
  // query is appended to the channel's address. A secret can arrive in either the address or the
  // cookie, so foreign ones are tried in both places.
  const std::vector<Forgery> forgeries = {
      {"plugin origin on the app's host", "localhost:" + port, "", {{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}}},
      {"plugin origin on its own host", own_host, "", {{"Origin", own}}},
      {"another plugin's secret", "localhost:" + port, "&orvane_page_secret=" + other, {{"Origin", own}}},
      {"another plugin's cookie", own_host, "", {{"Origin", own}, {"Cookie", testing_support::page_cookie(info->port, other)}}},
      {"the preview's secret", "localhost:" + port, "&orvane_page_secret=" + preview, {{"Origin", own}}},
      {"a made-up secret", "localhost:" + port, "&orvane_page_secret=" + std::string(64, '0'), {{"Origin", own}}},
  };
  std::size_t commands = 0;
  // Walks the program's own command table, so a plugin command added there later is covered
  // without touching this test.
  for (const auto& spec : dispatch::command_table()) {
    if (!context::is_plugin_command(spec.name)) continue;
    ++commands;
    for (const auto& f : forgeries) {
      testing_support::BridgePage page(info->port, f.host, "/ipc?label=main" + f.query, f.headers);
      EXPECT_EQ(page.status, 403) << spec.name << ", " << f.what;
      if (page.open()) {
        // Reached only if a forged channel did open, in which case the command itself must still
        // fail. Commands name the plugin as pluginId or as id, so both are given.
        EXPECT_NE(page.call(std::string(spec.name), {{"pluginId", kPics}, {"id", kPics}})["ok"], true) << spec.name;
      }
    }
  }
  // Guards the loop above: if the filter matched next to nothing, the checks inside would pass
  // without having tested much.
  EXPECT_GT(commands, 30u);
  // The application's own page still gets an answer after the refused attempts, and the key holds
  // no value.
  EXPECT_EQ(call("plugin_storage_get", {{"id", kPics}, {"key", "k"}}), "null");

  // The granted file, asked as the plugin's page or the application's would.
  const std::string file = std::string("/") + kPics + "/dir/" + id + "/b.png";
  // Headers that a local program can write as it likes, including the origin and referer of the
  // application, plus another plugin's real cookie.
  const std::vector<std::pair<std::string, testing_support::BridgePage::Headers>> asks = {
      {"own origin", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}},
      {"the app's origin", {{"Origin", app}, {"Sec-Fetch-Site", "cross-site"}}},
      {"the app's referer", {{"Referer", app + "/"}, {"Sec-Fetch-Site", "cross-site"}}},
      {"opaque origin, own referer", {{"Origin", "null"}, {"Referer", own + "/"}}},
      {"another plugin's cookie", {{"Origin", own}, {"Cookie", testing_support::page_cookie(info->port, other)}}},
      {"no header at all", {}},
  };
  for (const auto& [what, headers] : asks) {
    // Built by hand because asset would add the plugin's cookie, which is the very thing these
    // requests lack.
    std::vector<std::string> args = {"-H", "Host: " + own_host};
    for (const auto& [k, v] : headers) args.insert(args.end(), {"-H", k + ": " + v});
    args.push_back("http://127.0.0.1:" + port + file);
    auto r = testing_support::curl(scratch.path() / "curl", args);
    EXPECT_EQ(r.status, 403) << what;
    // A refusal must not carry the file's bytes in its body either.
    EXPECT_EQ(r.body.find("PNG"), std::string::npos) << what;
  }
  // A program that shows the application's token is the application's.
  EXPECT_EQ(testing_support::curl(scratch.path() / "curl",
                                  {"-H", "Host: " + own_host, "http://127.0.0.1:" + port + file + "?token=" + info->token})
                .body,
            "PNG");
}

// The page the desktop opens: its address carries the secret, its first load
// keeps it as the host's cookie, and what it loads next and its channel go
// with that cookie.
TEST_F(DeskAssets, TheRealPluginPageWorksEndToEnd) {
  write_file(app_home() / "plugins" / kPics / "index.html", "<html></html>");
  write_file(app_home() / "plugins" / kPics / "main.js", "console.log(1)");
  start(home);
  const auto port = std::to_string(info->port);
  const std::string own = "http://" + plugin_host();
  // Without the right token the desktop hands out no address at all, and so no secret.
  EXPECT_EQ(testing_support::page_address(info->port, "wrong", testing_support::plugin_host(kPics), "/x"), "");
  auto address = testing_support::page_address(info->port, info->token, testing_support::plugin_host(kPics),
                                               std::string("/") + kPics + "/bundle/index.html?token=" + info->token +
                                                   "&view=1");
  // The address asked for has ?token=...&view=1. The token is taken out, view=1 is kept and the
  // secret is added at the end. The secret's value is not known beforehand, so the comparison
  // covers the start of the string.
  ASSERT_EQ(address.rfind(own + "/" + kPics + "/bundle/index.html?view=1&orvane_page_secret=", 0), 0u) << address;
  EXPECT_EQ(address.find(info->token), std::string::npos) << "the application's token went on to a plugin page";
  const auto secret = testing_support::page_secret_of(address);
  EXPECT_EQ(secret.size(), 64u);

  // The load as the main page's frame makes it.
  auto first = testing_support::curl(
      scratch.path() / "curl", {"-H", "Sec-Fetch-Site: cross-site", "-H", "Sec-Fetch-Dest: iframe", "-H",
                                "Referer: http://localhost:" + port + "/", "--resolve",
                                plugin_host() + ":127.0.0.1", address});
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "<html></html>");
  // Compared, not printed: the secret stays out of the test's output.
  EXPECT_TRUE(first.header("set-cookie") == testing_support::page_cookie(info->port, secret) +
                                                "; Path=/; HttpOnly; Secure; SameSite=None; Partitioned");
  // A sub-resource with only the cookie.
  auto js = asset(std::string("/") + kPics + "/bundle/main.js", {"-H", "Origin: " + own, "-H", "Sec-Fetch-Site: same-origin"});
  EXPECT_EQ(js.status, 200) << js.body;
  EXPECT_EQ(js.body, "console.log(1)");
  // The cookie is set by the load that carries the secret in its address, and not again for
  // requests that already bring it.
  EXPECT_FALSE(js.has("set-cookie"));
  // The channel on its own host with the cookie, and on the application's
  // host with the secret in its address: both act for this plugin.
  auto page = testing_support::plugin_page_channel(info->port, info->token, kPics);
  ASSERT_TRUE(page->open());
  EXPECT_EQ(asset_outcome_of(page->call("plugin_storage_set", {{"id", kPics}, {"key", "k"}, {"value", 7}})), "null");
  // The secret stands in the address here because a cookie kept for the plugin's host does not go
  // to the application's host.
  testing_support::BridgePage by_address(info->port, "localhost:" + port, "/ipc?label=main&orvane_page_secret=" + secret,
                                         {{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(by_address.open());
  // The 7 was stored through the other channel, so both reach the same plugin's storage.
  EXPECT_EQ(asset_outcome_of(by_address.call("plugin_storage_get", {{"id", kPics}, {"key", "k"}})), "7");
  // A valid secret proves one plugin. Naming another in the arguments is refused, and so is a
  // command that belongs to the application.
  EXPECT_EQ(error_of(by_address.call("plugin_storage_get", {{"id", "demo.none"}, {"key", "k"}})),
            "demo.none: not the calling plugin");
  EXPECT_EQ(error_of(by_address.call("get_app_settings")), "Command get_app_settings not allowed by ACL");
}

// The preview host gives its pages the same proof.
TEST_F(DeskAssets, PreviewPagesShowTheirSecret) {
  start(home);
  const auto port = std::to_string(info->port);
  auto created = main->call("artifact_document_create", {{"html", "<p>artifact</p>"}});
  // error_of gives "<ok>" for a reply without an error, so a failure shows its text here before
  // the payload is used.
  ASSERT_EQ(error_of(created), "<ok>") << created.dump();
  const std::string path = "/__artifact/" + created["payload"].get<std::string>();
  const std::string host = "pallix-preview.localhost:" + port;
  const std::string app = "http://localhost:" + port;
  auto get = [&](const std::string& url, std::vector<std::string> headers) {
    // curl expects host:port:address after --resolve; host already includes the port, so the
    // address is all that is added.
    std::vector<std::string> args = {"--resolve", host + ":127.0.0.1"};
    for (auto& h : headers) args.insert(args.end(), {"-H", h});
    args.push_back(url);
    return testing_support::curl(scratch.path() / "curl", args);
  };
  // Framed by the application's page without the address the desktop gives: refused.
  EXPECT_EQ(get("http://" + host + path, {"Sec-Fetch-Site: cross-site", "Referer: " + app + "/"}).status, 403);
  EXPECT_EQ(get("http://" + host + path, {"Origin: " + app}).status, 403);
  auto address = testing_support::page_address(info->port, info->token, "pallix-preview.localhost", path);
  // The path has no query of its own, so the secret starts one with '?'; the plugin address above,
  // which had view=1, took it after '&'.
  ASSERT_EQ(address.rfind("http://" + host + path + "?orvane_page_secret=", 0), 0u) << address;
  auto framed = get(address, {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Dest: iframe", "Referer: " + app + "/"});
  EXPECT_EQ(framed.status, 200) << framed.body;
  EXPECT_EQ(framed.body, "<p>artifact</p>");
  const auto cookie = testing_support::page_cookie(info->port, testing_support::page_secret_of(address));
  // The semicolon in the prefix makes the whole cookie value match, and leaves the attributes
  // after it open.
  EXPECT_EQ(framed.header("set-cookie").rfind(cookie + ";", 0), 0u);
  // The plain path that was refused above is served once the cookie goes along, with no secret in
  // the address.
  EXPECT_EQ(get("http://" + host + path, {"Sec-Fetch-Site: same-origin", "Cookie: " + cookie}).body, "<p>artifact</p>");

  // Its channel: refused with the Origin alone, opened with the cookie on its host.
  const std::string origin = "http://" + host;
  EXPECT_EQ(testing_support::BridgePage(info->port, "localhost:" + port, "/ipc?label=main", {{"Origin", origin}}).status,
            403);
  testing_support::BridgePage page(info->port, host, "/ipc?label=main", {{"Origin", origin}, {"Cookie", cookie}});
  ASSERT_TRUE(page.open());
  // The proof opens the channel but does not make the preview the application: listing plugins
  // stays refused.
  EXPECT_EQ(error_of(page.call("plugin_list")), "Command plugin_list not allowed by ACL");
}

}  // namespace
