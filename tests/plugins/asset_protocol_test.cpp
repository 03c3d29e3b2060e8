// The plugin asset service called directly, with a private HOME through the
// environment overlay: the response table, the path rules, the grant checks
// and the remote kind against loopback servers.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "plugins/asset_protocol.hpp"
#include "plugins/assets.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
namespace ap = plugins::asset_protocol;
using nlohmann::json;
using testing_support::write_file;

// The plugin id serves both as the first URL segment and as the folder name under plugins and
// plugin-data.
const char* const kApp = "demo.assets";
// A second installed plugin, there to own a grant that the first one must not be able to use.
const char* const kOther = "demo.other";

// Builds one plugin's entry for the state file. Only the permissions and the two flags matter to
// these tests; the other fields are fixed filler.
json asset_record(const json& permissions, bool enabled = true, bool quarantined = false) {
  return {{"version", "1.0.0"}, {"enabled", enabled}, {"source", "local"}, {"permissions", permissions},
          {"quarantined", quarantined}, {"lastError", nullptr}, {"installedAt", 1}};
}

// Keeps order and duplicates, so comparing the result with a list also catches a header that moved
// or was sent twice.
std::vector<std::string> names_of(const ap::AssetHttpResponse& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  return names;
}

// Gives each test its own home with one plugin's bundle files, data files and a granted picture
// folder. Requests go straight to the service function, with no server or web view between.
struct AssetService : ::testing::Test {
  // HOME is redirected before any service call. The state file is written before the grant,
  // because the grant is added to the file that lists the plugin.
  void SetUp() override {
    fs::create_directories(home / ".orvane-desk");
    platform::env::set("HOME", home.string());
    platform::env::unset("CODEX_HOME");
    write_file(bundle() / "main.js", "console.log(1)");
    write_file(bundle() / "icon.svg", "<svg/>");
    write_file(bundle() / "pic.png", "PNG");
    write_file(docs() / "page.html", "<script>1</script>");
    write_file(docs() / "a.svg", "<svg/>");
    write_file(folder / "b.png", "PNG");
    write_file(folder / "c.html", "<p>");
    fs::create_directories(folder / "sub");
    set_state();
    grant = *plugins::assets::grant_directory(state_path(), kApp, folder.string());
  }
  // Remote settings are reached through a shared reference, so a shortened timeout would carry
  // over into later tests if it were not put back.
  void TearDown() override {
    platform::env::reset("HOME");
    platform::env::reset("CODEX_HOME");
    ap::remote_services() = {};
  }
  fs::path app_home() const { return home / ".orvane-desk"; }
  fs::path state_path() const { return app_home() / "plugins.json"; }
  fs::path bundle() const { return app_home() / "plugins" / kApp; }
  fs::path docs() const { return app_home() / "plugin-data" / kApp; }
  // Rewrites the plugin records from scratch and adds the extra permissions at the end of the
  // given ones. Calling it again in mid-test changes what the next request may do.
  void set_state(json permissions = json::array({"assets:bundle", "plugin.storage", "assets:directory"}),
                 bool enabled = true, bool quarantined = false, json extra = json::array()) {
    for (auto& p : extra) permissions.push_back(p);
    json state{{"plugins",
                {{kApp, asset_record(permissions, enabled, quarantined)},
                 {kOther, asset_record({"assets:directory"})}}}};
    if (fs::exists(state_path())) {
      // Grants live in the same file. Carrying them over keeps the id from SetUp valid, so a later
      // 403 comes from the changed permissions or flags and not from a lost grant.
      auto old = json::parse(testing_support::read_file(state_path()));
      if (old.contains("assetDirectories")) state["assetDirectories"] = old["assetDirectories"];
    }
    write_file(state_path(), state.dump());
  }
  // The query travels apart from the path, as the service expects it. The last argument is the
  // prefix for redirect locations, left empty here.
  ap::AssetHttpResponse get(const std::string& path, const std::string& method = "GET",
                            std::optional<std::string> query = std::nullopt) {
    return ap::serve_plugin_asset(method, path, query, "");
  }
  // Reads the grant's id, so it is usable only once SetUp has stored the grant.
  std::string dir(const std::string& rest) { return std::string("/") + kApp + "/dir/" + grant.grant_id + "/" + rest; }

  testing_support::ScratchDir scratch{"asset-service"};
  // These members are built in the order they are declared, each from the one before. Resolving
  // the temporary path first means the only links below it are those a test creates.
  fs::path root = fs::canonical(scratch.path());
  fs::path home = root / "home";
  fs::path folder = home / "Pictures";
  plugins::AssetDirectoryGrant grant;
};

TEST_F(AssetService, ResponsesTypesAndHeaders) {
  const std::vector<std::string> standard = {"Content-Type", "Content-Length", "Cache-Control",
                                             "X-Content-Type-Options", "Referrer-Policy",
                                             "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"};
  // The policy header goes last, since the comparison below depends on order.
  auto with_policy = standard;
  with_policy.push_back("Content-Security-Policy");
  struct Row {
    std::string path;
    unsigned status;
    std::string type;
    bool policy;
  };
  const std::string app = std::string("/") + kApp;
  // Bundle files keep their real type, and only the SVG, which can carry script, gets the policy.
  // HTML and SVG from the data folder and HTML from a granted folder are served as plain bytes.
  // Responses for the granted folder carry the policy even for a PNG or a 404.
  std::vector<Row> rows = {
      {app + "/bundle/main.js", 200, "text/javascript", false},
      {app + "/bundle/pic.png", 200, "image/png", false},
      {app + "/bundle/icon.svg", 200, "image/svg+xml", true},
      {app + "/doc/page.html", 200, "application/octet-stream", true},
      {app + "/doc/a.svg", 200, "application/octet-stream", true},
      {dir("c.html"), 200, "application/octet-stream", true},
      {dir("b.png"), 200, "image/png", true},
      {dir("sub"), 404, "text/plain", true},
      {dir("missing.png"), 404, "text/plain", true},
  };
  for (const auto& row : rows) {
    auto r = get(row.path);
    EXPECT_EQ(r.status, row.status) << row.path << " " << r.body;
    EXPECT_EQ(r.header("Content-Type").value_or(""), row.type) << row.path;
    EXPECT_EQ(names_of(r), row.policy ? with_policy : standard) << row.path;
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << row.path;
    // Holds for the 404 rows too, where the body is the error text.
    EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(r.body.size())) << row.path;
  }
  EXPECT_EQ(get(app + "/bundle/main.js").body, "console.log(1)");
  EXPECT_EQ(get(app + "/bundle/nope.js").body, "Not Found");
  EXPECT_EQ(get(app + "/bundle/main.js").header("Content-Security-Policy"), std::nullopt);
  EXPECT_EQ(get(dir("c.html")).header("Content-Security-Policy").value_or(""),
            "sandbox; default-src 'none'; base-uri 'none'; form-action 'none'");

  auto head = get(app + "/bundle/main.js", "HEAD");
  EXPECT_EQ(head.status, 200u);
  // HEAD reports the length GET would send: "console.log(1)" has 14 characters.
  EXPECT_EQ(head.header("Content-Length").value_or(""), "14");
  EXPECT_TRUE(head.body.empty());
  auto put = get(app + "/bundle/main.js", "PUT");
  EXPECT_EQ(put.status, 405u);
  EXPECT_EQ(put.header("Allow").value_or(""), "GET, HEAD, OPTIONS");
  auto options = get(app + "/bundle/main.js", "OPTIONS");
  EXPECT_EQ(options.status, 204u);
  EXPECT_TRUE(options.body.empty());
  EXPECT_EQ(options.header("Access-Control-Allow-Methods").value_or(""), "GET, HEAD, OPTIONS");
}

TEST_F(AssetService, PathRulesAndLimits) {
  const std::string b = std::string("/") + kApp + "/bundle/";
  // All of these are refused for their form, with 400 and not 404, before any file is looked up.
  // Escapes count as decoded, so "%2e%2e" is ".." and "a%2Fb" hides a slash. "con", "c:" and "x."
  // are refused because Windows gives them special meaning, and "/etc/passwd" leaves an empty
  // segment after the prefix.
  for (std::string bad : {"../x", "a/../main.js", "%2e%2e/x", "%2E/main.js", "a%2Fb", "a//b", "a/", "", "a\\b",
                          "c:", "c:/x", "con", "%zz", "%4", "x.", "/etc/passwd"})
    EXPECT_EQ(get(b + bad).status, 400u) << bad;
  // Here the outer shape is wrong: no kind, no file, a space in the id, an unknown kind, a
  // malformed grant id, a grant with nothing after it, or no leading slash.
  for (std::string bad : std::vector<std::string>{std::string("/") + kApp, std::string("/") + kApp + "/bundle", "/Bad Id/bundle/main.js",
                          std::string("/") + kApp + "/other/x", std::string("/") + kApp + "/dir/not-a-uuid/x",
                          std::string("/") + kApp + "/dir/" + grant.grant_id, "nope"})
    EXPECT_EQ(get(bad).status, 400u) << bad;

  // Sparse files at the edge of the local limit.
  for (auto [name, size, status] : {std::tuple{"edge.bin", ap::kMaxLocalAsset, 200u},
                                    std::tuple{"over.bin", ap::kMaxLocalAsset + 1, 413u}}) {
    const auto file = folder / name;
    { std::ofstream(file).put('\0'); }
    // The block above has closed the stream, so growing the file leaves a hole and takes almost no
    // disk space. The limit is inclusive: exactly kMaxLocalAsset bytes pass and one more gives
    // 413.
    fs::resize_file(file, size);
    auto r = get(dir(name), "HEAD");
    EXPECT_EQ(r.status, status) << name;
    if (status == 200) {
      EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(size));
    }
  }

  // A FIFO answers at once instead of holding the thread; a link is refused.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  auto started = std::chrono::steady_clock::now();
  // Nothing opens the pipe for writing, so a plain blocking open would hang here and never reach
  // the time check below.
  EXPECT_EQ(get(dir("pipe")).status, 404u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Placed beside the home folder, outside the granted one, so it can be reached only through a
  // link.
  write_file(root / "outside.png", "SECRET");
  fs::create_symlink(root / "outside.png", folder / "link.png");
  // Here the link is a folder in the middle of the path and the last part is a regular file, so
  // checking only the last part would miss it.
  fs::create_directory_symlink(root, folder / "up");
  EXPECT_EQ(get(dir("link.png")).status, 403u);
  EXPECT_EQ(get(dir("up/outside.png")).status, 403u);
}

TEST_F(AssetService, GrantsAndPermissions) {
  // The other plugin's folder holds no b.png, so getting 403 below and not 404 shows that
  // ownership is checked before the file is looked up.
  auto other = *plugins::assets::grant_directory(state_path(), kOther, (home / "Pictures" / "sub").string());
  std::string upper = grant.grant_id;
  // An upper-case id still has the form of a UUID, so it gets 403 and not the 400 of a malformed
  // one: grant ids are matched by exact case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string app = std::string("/") + kApp;
  EXPECT_EQ(get(app + "/dir/" + upper + "/b.png").status, 403u);
  EXPECT_EQ(get(app + "/dir/" + other.grant_id + "/b.png").status, 403u);
  EXPECT_EQ(get(dir("b.png")).status, 200u);

  struct Row {
    json permissions;
    bool enabled, quarantined;
    unsigned bundle, doc, directory;
  };
  // The first three rows each leave out one permission and lose just the matching kind;
  // plugin.storage is the one behind "doc". The last two hold all three permissions, but being
  // disabled or quarantined blocks every kind.
  std::vector<Row> rows = {
      {json::array({"plugin.storage", "assets:directory"}), true, false, 403, 200, 200},
      {json::array({"assets:bundle", "assets:directory"}), true, false, 200, 403, 200},
      {json::array({"assets:bundle", "plugin.storage"}), true, false, 200, 200, 403},
      {json::array({"assets:bundle", "plugin.storage", "assets:directory"}), false, false, 403, 403, 403},
      {json::array({"assets:bundle", "plugin.storage", "assets:directory"}), true, true, 403, 403, 403},
  };
  for (const auto& row : rows) {
    set_state(row.permissions, row.enabled, row.quarantined);
    EXPECT_EQ(get(app + "/bundle/main.js").status, row.bundle) << row.permissions.dump();
    EXPECT_EQ(get(app + "/doc/page.html").status, row.doc) << row.permissions.dump();
    EXPECT_EQ(get(dir("b.png")).status, row.directory) << row.permissions.dump();
  }
  // With full permissions back, the 200 proves that the grant outlived all the rewrites, so the
  // 403 after the revoke can only come from the revoke.
  set_state();
  EXPECT_EQ(get(dir("b.png")).status, 200u);
  ASSERT_TRUE(plugins::assets::revoke_directory(state_path(), kApp, grant.grant_id));
  EXPECT_EQ(get(dir("b.png")).status, 403u);
}

struct RemoteAssets : AssetService {
  // The whole origin, scheme and port included, is packed into one base64url segment. The path is
  // appended as it is and must begin with a slash.
  std::string remote(const testing_support::HttpServer& s, const std::string& path, const std::string& host = "127.0.0.1") {
    return std::string("/") + kApp + "/remote/" +
           util::base64url_encode("http://" + host + ":" + std::to_string(s.port())) + path;
  }
};

TEST_F(RemoteAssets, StatusesRedirectsAndLimits) {
  // 8 << 20 is 8,388,608 bytes, the largest remote body the service accepts.
  const std::size_t limit = 8u << 20;
  testing_support::HttpServer other([](const testing_support::HttpRequest&) {
    return testing_support::http_response(200, "OK", "other");
  });
  testing_support::HttpServer ungranted([](const testing_support::HttpRequest&) {
    return testing_support::http_response(200, "OK", "x");
  });
  // The server's handler below captures both URLs by reference, so they are declared before it and
  // outlive it.
  std::string other_url = "http://localhost:" + std::to_string(other.port());
  std::string ungranted_url = "http://127.0.0.2:" + std::to_string(ungranted.port());
  testing_support::HttpServer server([&](const testing_support::HttpRequest& req) -> std::string {
    const auto& t = req.target;
    // The target is compared together with its query, so this answer comes only if the service
    // passes the query on.
    if (t == "/ok?x=1") return testing_support::http_response(200, "OK", "fine", {{"Content-Type", "text/html; charset=utf-8"}});
    if (t == "/img") return testing_support::http_response(200, "OK", "PNG", {{"Content-Type", "image/png"}});
    if (t == "/to-other") return testing_support::http_response(302, "Found", "", {{"Location", other_url + "/there?q=2"}});
    if (t == "/to-ungranted") return testing_support::http_response(302, "Found", "", {{"Location", ungranted_url + "/"}});
    if (t == "/no-location") return testing_support::http_response(302, "Found", "");
    if (t == "/missing") return testing_support::http_response(404, "Not Found", "");
    if (t == "/broken") return testing_support::http_response(500, "Internal Server Error", "");
    if (t == "/stall") {
      // Longer than the 500 ms allowed for this path, so the service gives up first.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return testing_support::http_response(200, "OK", "late");
    }
    if (t == "/edge") return testing_support::http_response(200, "OK", std::string(limit, 'a'));
    if (t == "/over") return testing_support::http_response(200, "OK", std::string(limit + 1, 'a'));
    if (t == "/over-chunked") {
      // A chunked answer announces no total length, so the service has to count bytes as they
      // arrive. The chunk size is sent in hex: 8,388,609 becomes "800001".
      std::string body(limit + 1, 'a');
      char size[32];
      std::snprintf(size, sizeof size, "%zx", body.size());
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + std::string(size) + "\r\n" +
             body + "\r\n0\r\n\r\n";
    }
    if (t == "/edge-chunked") {
      // The same framing at exactly the limit, which shows that chunk headers are not counted as
      // body.
      std::string body(limit, 'a');
      char size[32];
      std::snprintf(size, sizeof size, "%zx", body.size());
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + std::string(size) + "\r\n" +
             body + "\r\n0\r\n\r\n";
    }
    return testing_support::http_response(400, "Bad Request", "");
  });
  // Ports are known only once the servers run, so the permissions are set here. Each one names a
  // host and port as written in the URL; the third server is left out on purpose.
  set_state(json::array({"assets:bundle"}), true, false,
            json::array({"network:127.0.0.1:" + std::to_string(server.port()),
                         "network:localhost:" + std::to_string(other.port())}));
  ap::remote_services().total_timeout = std::chrono::milliseconds(500);

  // The service joins path and query into "/ok?x=1"; without the query the test server would
  // answer 400.
  auto ok = get(remote(server, "/ok"), "GET", "x=1");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "fine");
  // The HTML type sent by the server is replaced, while the image type below is kept.
  EXPECT_EQ(ok.header("Content-Type").value_or(""), "application/octet-stream");
  EXPECT_TRUE(ok.header("Content-Security-Policy"));
  EXPECT_EQ(get(remote(server, "/img")).header("Content-Type").value_or(""), "image/png");
  // Looks at the latest recorded request, the one for "/img", so no other request to this server
  // may come in between.
  EXPECT_EQ(server.requests().back().header("Accept-Encoding").value_or(""), "identity");

  auto moved = get(remote(server, "/to-other"));
  // The service does not follow the redirect itself. It answers 307 with the target rewritten as
  // another asset path, so the next request goes through the permission check again.
  EXPECT_EQ(moved.status, 307u);
  const std::string expected = std::string("/") + kApp + "/remote/" + util::base64url_encode(other_url) + "/there?q=2";
  EXPECT_EQ(moved.header("Location").value_or(""), expected);
  auto location = *moved.header("Location");
  // The location holds path and query in one string, but get() takes them apart.
  auto q = location.find('?');
  auto followed = get(location.substr(0, q), "GET", location.substr(q + 1));
  EXPECT_EQ(followed.status, 200u);
  EXPECT_EQ(followed.body, "other");
  // A prefix given by the caller is put in front of the rewritten location, so a client can use it
  // as it stands.
  EXPECT_EQ(ap::serve_plugin_asset("GET", remote(server, "/to-other"), std::nullopt, "/plugin-asset/TOKEN")
                .header("Location")
                .value_or(""),
            "/plugin-asset/TOKEN" + expected);

  struct Row {
    std::string path;
    unsigned status;
  };
  // A 404 passes through, but a server error or a redirect without a target becomes 502. Running
  // out of time gives 504, a body over the limit 413, and a redirect to an origin without
  // permission 403.
  for (const Row& row : std::vector<Row>{{"/to-ungranted", 403},
                                         {"/no-location", 502},
                                         {"/missing", 404},
                                         {"/broken", 502},
                                         {"/stall", 504},
                                         {"/edge", 200},
                                         {"/over", 413},
                                         {"/edge-chunked", 200},
                                         {"/over-chunked", 413}}) {
    // Only the stalled path gets the short limit; the large bodies need time on a slow machine and
    // would otherwise end in 504.
    ap::remote_services().total_timeout = std::chrono::milliseconds(row.path == "/stall" ? 500 : 20'000);
    auto r = get(remote(server, row.path), "HEAD");
    EXPECT_EQ(r.status, row.status) << row.path;
    if (row.status == 200) {
      // For the chunked row this length was in no header from the server, so even for HEAD the
      // service must have read and counted the body.
      EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(limit)) << row.path;
    }
  }
  // Asking for the origin directly is refused just like being redirected to it.
  EXPECT_EQ(get(remote(ungranted, "/", "127.0.0.2")).status, 403u);

  // Encoded origins that are not an origin exactly.
  const std::string port = std::to_string(server.port());
  // Host and port are permitted in all of these, yet a trailing slash, user name, query, other
  // scheme or upper-case scheme gives 400. One origin thus has a single accepted spelling.
  for (std::string origin : std::vector<std::string>{"http://127.0.0.1:" + port + "/", "http://user@127.0.0.1:" + port,
                             "ftp://127.0.0.1:" + port, "HTTP://127.0.0.1:" + port, "http://127.0.0.1:" + port + "?a"}) {
    auto path = std::string("/") + kApp + "/remote/" + util::base64url_encode(origin) + "/ok";
    EXPECT_EQ(get(path).status, 400u) << origin;
  }
  // An origin with no path after it is refused as well.
  EXPECT_EQ(get(std::string("/") + kApp + "/remote/" + util::base64url_encode("http://127.0.0.1:" + port)).status, 400u);
  // Only the URL form of Base64 is accepted. With a five-digit port the origin is 22 bytes long,
  // so the standard form ends in "==".
  EXPECT_EQ(get(std::string("/") + kApp + "/remote/" + util::base64_encode("http://127.0.0.1:" + port) + "/ok").status,
            400u);
}

}  // namespace
