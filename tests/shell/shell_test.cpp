// The shell bridge against a real loopback client: admission of requests and
// calls, the command channel's frames, events and the main loop.
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context/config.hpp"
#include "platform/env.hpp"
#include "shell/shell.hpp"
#include "support/bridge_page.hpp"
#include "support/raw_channel.hpp"
#include "support/tcp_queues.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using shell::Bridge;

struct HttpResult {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

HttpResult http_get(std::uint16_t port, const std::string& host, const std::string& target, const Headers& headers = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  for (auto& [k, v] : headers) req.set(k, v);
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  HttpResult r;
  r.status = res.result_int();
  for (auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

using Page = testing_support::BridgePage;

std::string reply_error(const json& response) {
  return response["ok"] == false && response["error"].is_string() ? response["error"].get<std::string>() : "<ok>";
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { start(nullptr); }

  void start(std::shared_ptr<const context::Assets> assets, bool signals = false) {
    platform::env::unset("DISPLAY");
    platform::env::unset("WAYLAND_DISPLAY");
    app_home = home.path() / ".orvane-desk";
    std::filesystem::create_directories(app_home);
    shell::Options o;
    o.home = home.path();
    o.app_home = app_home;
    o.print_url = false;
    o.handle_signals = signals;
    o.context = std::make_shared<const context::AppContext>(context::build_context(std::move(assets)));
    auto b = Bridge::start(o);
    ASSERT_TRUE(b) << b.error();
    bridge = *b;
    port = bridge->port();
    for (auto label : {"main", "pet-overlay", "cu-cursor"}) {
      platform::WindowSpec spec;
      spec.label = label;
      spec.url = "/index.html";
      ASSERT_TRUE(bridge->create(spec));
    }
    bridge->set_command_handler([this](dispatch::Invocation inv, dispatch::Responder respond) {
      if (inv.cmd == "echo" || inv.cmd == "plugin_list" || inv.cmd == "write_file") {
        ++ran;
        respond(json{{"args", inv.args.get()},
                     {"kind", static_cast<int>(inv.caller.kind)},
                     {"window", inv.caller.window_label},
                     {"plugin", inv.caller.plugin_id}});
        return true;
      }
      if (inv.cmd == "host_app_version") {
        ++versions_handled;
        respond(json("0.2.0"));
        return true;
      }
      if (inv.cmd == "take") {  // answers once its (large) argument has been parsed
        ++ran;
        respond(json(inv.args.get()["data"].get<std::string>().size()));
        return true;
      }
      if (inv.cmd == "emit_then_answer") {  // an event, then the answer, from the main thread
        bridge->desktop_target()->emit("burst", inv.args.get()["i"].dump());
        respond(inv.args.get()["i"]);
        return true;
      }
      if (inv.cmd == "from_pool") {  // answered from another thread at once
        std::thread([respond, i = inv.args.get()["i"]] { respond(json{{"pool", i}}); }).detach();
        return true;
      }
      if (inv.cmd == "gate") {  // holds the main thread until the test opens the gate
        gate_reached = true;
        for (int i = 0; i < 2000 && !gate_open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        respond(json("gate"));
        return true;
      }
      if (inv.cmd == "busy") {  // a few milliseconds of the main thread's time, noted in the order run
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
        while (std::chrono::steady_clock::now() < until) {
        }
        {
          std::lock_guard lock(busy_mu);
          busy_order.push_back(inv.args.get().value("who", ""));
        }
        respond(json("busy"));
        return true;
      }
      if (inv.cmd == "answer_as") {  // the answer its arguments name
        const json& a = inv.args.get();
        // As kept text where the responder takes it and the test asks for it.
        auto* kept = hand_kept_text ? respond.kept_text() : nullptr;
        auto value = [&] {
          return a.contains("size") ? dispatch::json(std::string(a["size"].get<std::size_t>(), 'x'))
                                    : dispatch::json(a["value"]);
        };
        if (kept && !a.contains("error") && !a.contains("bad")) {
          ++kept_taken;
          kept->take(value().dump());
        } else if (a.contains("error")) respond(dispatch::error(a["error"].get<std::string>()));
        else if (a.contains("size")) respond(value());
        else if (a.contains("bad")) respond(dispatch::json(std::string("not \xC3 UTF-8")));
        else respond(dispatch::json(a["value"]));
        return true;
      }
      if (inv.cmd == "slow") {
        ++ran;
        std::thread([respond] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          respond(json("slow"));
        }).detach();
        return true;
      }
      return false;
    });
    bridge->set_teardown([this] { torn_down = true; });
    main_thread = std::thread([this] { exit_status = bridge->run(); });
  }

  void TearDown() override {
    if (main_thread.joinable()) {
      bridge->quit(0);
      main_thread.join();
    }
    if (bridge) bridge->stop();
  }

  std::string host(const std::string& name = "localhost") const { return name + ":" + std::to_string(port); }
  std::string origin(const std::string& name = "localhost") const { return "http://" + host(name); }
  std::string ipc(const std::string& label = "main", bool with_token = true) const {
    return "/ipc?label=" + label + (with_token ? "&token=" + bridge->token() : "");
  }
  // The main window's channel, read raw, its hello taken.
  std::unique_ptr<testing_support::RawChannel> greeted_raw() {
    auto raw = std::make_unique<testing_support::RawChannel>(port, std::chrono::seconds(30));
    EXPECT_TRUE(raw->upgrade(host(), ipc()));
    EXPECT_TRUE(raw->read_text());  // hello
    return raw;
  }
  // Once the gate call holds the main thread.
  bool gate_holds() {
    for (int i = 0; i < 2000 && !gate_reached; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return gate_reached;
  }

  testing_support::ScratchDir home{"shell"};
  std::filesystem::path app_home;
  std::shared_ptr<Bridge> bridge;
  std::uint16_t port = 0;
  std::thread main_thread;
  std::atomic<int> ran{0};
  std::atomic<int> versions_handled{0};
  std::atomic<bool> hand_kept_text{false};
  std::atomic<int> kept_taken{0};
  std::atomic<bool> torn_down{false};
  std::atomic<int> exit_status{-1};
  std::atomic<bool> gate_reached{false}, gate_open{false};
  std::mutex busy_mu;
  std::vector<std::string> busy_order;
};

TEST_F(BridgeTest, RuntimeFileIsOwnerOnlyAndGoesAtExit) {
  auto file = app_home / "shell-bridge.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto rt = json::parse(testing_support::read_file(file));
  EXPECT_EQ(rt["port"], port);
  EXPECT_EQ(rt["token"], bridge->token());
  EXPECT_GE(bridge->token().size(), 32u);  // at least 128 bits in hex
  EXPECT_EQ(rt["url"], "http://localhost:" + std::to_string(port) + "/?token=" + bridge->token());
  EXPECT_EQ(rt["pid"], ::getpid());
  bridge->quit(0);
  main_thread.join();
  bridge->stop();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(BridgeTest, ChannelRefusedBeforeAnyCommandRuns) {
  struct Case {
    const char* what;
    std::string host;
    std::string target;
    Headers headers;
  };
  const std::string t = bridge->token();
  std::vector<Case> cases = {
      {"wrong host name", "example.com:" + std::to_string(port), ipc(), {}},
      {"loopback address as host", "127.0.0.1:" + std::to_string(port), ipc(), {}},
      {"wrong port", "localhost:1", ipc(), {}},
      {"no token", host(), ipc("main", false), {}},
      {"wrong token", host(), "/ipc?label=main&token=" + std::string(t.size(), '0'), {}},
      {"token prefix", host(), "/ipc?label=main&token=" + t.substr(0, 10), {}},
      {"app origin without token", host(), ipc("main", false), {{"Origin", origin()}}},
      {"wrong cookie", host(), ipc("main", false),
       {{"Origin", origin()}, {"Cookie", "orvane_bridge_" + std::to_string(port) + "=nope"}}},
      {"foreign origin with token", host(), ipc(), {{"Origin", "http://evil.example"}}},
      {"foreign origin on a loopback port", host(), ipc(), {{"Origin", "http://localhost:1"}}},
      {"opaque origin", host(), ipc(), {{"Origin", "null"}}},
      {"cross-site without origin", host(), ipc(), {{"Sec-Fetch-Site", "cross-site"}}},
      {"unknown window", host(), ipc("nowhere"), {}},
  };
  for (auto& c : cases) {
    Page p(port, c.host, c.target, c.headers);
    EXPECT_FALSE(p.open()) << c.what;
  }
  EXPECT_EQ(ran, 0);

  Page with_query(port, host(), ipc());
  ASSERT_TRUE(with_query.open());
  Page with_cookie(port, host(), ipc("main", false),
                   {{"Origin", origin()}, {"Cookie", "a=b; orvane_bridge_" + std::to_string(port) + "=" + t}});
  ASSERT_TRUE(with_cookie.open());
  EXPECT_EQ(with_cookie.call("echo")["ok"], true);
}

TEST_F(BridgeTest, AnotherUsersProgramIsCutOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The other user knows the address and forges a browser's headers.
  auto request = "GET /ipc?label=main HTTP/1.1\r\nHost: " + host() +
                 "\r\nOrigin: " + origin() + "\r\nConnection: close\r\n\r\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    (void)!::write(s, request.data(), request.size());
    char buf[256];
    auto n = ::read(s, buf, sizeof buf);
    (void)!::write(fds[1], buf, n > 0 ? std::size_t(n) : 0);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, "");  // the connection is closed unanswered
  // The same bytes from this user get an answer (a refusal: no token).
  EXPECT_EQ(http_get(port, host(), "/ipc?label=main", {{"Origin", origin()}}).status, 400u);
}

TEST_F(BridgeTest, PageWithoutFrontEndAnswers503) {
  auto r = http_get(port, host(), "/", {{"Sec-Fetch-Site", "none"}});
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "frontend not built \xE2\x80\x94 run `pnpm build` first");
  EXPECT_EQ(http_get(port, "evil.example:" + std::to_string(port), "/", {{"Sec-Fetch-Site", "none"}}).status, 403u);
}

TEST_F(BridgeTest, SchemeAndAssetFilesOnlyForTheApplication) {
  std::atomic<int> served{0};
  std::string seen_plugin;
  bridge->register_scheme("pallix-preview", [&](shell::SchemeRequest, shell::SchemeResponder r) {
    ++served;
    std::thread([r] { r({200, {{"content-type", "text/html"}, {"access-control-allow-origin", "null"}}, "preview", {}}); })
        .detach();
  });
  bridge->register_scheme("pluginasset", [&](shell::SchemeRequest req, shell::SchemeResponder r) {
    ++served;
    seen_plugin = req.plugin_id;
    r({200, {{"Access-Control-Allow-Origin", "*"}}, "asset of " + req.plugin_id, {}});
  });
  testing_support::write_file(home.path() / "Pictures/cat.png", "PNG");
  testing_support::write_file(home.path() / ".ssh/id_ed25519", "KEY");
  testing_support::write_file(home.path() / ".claude/.credentials.json", "{}");
  testing_support::write_file(app_home / "settings.json", "{}");
  testing_support::write_file(app_home / "app.db-wal", "");

  const std::string preview = "pallix-preview.localhost";
  const std::string asset = "asset.localhost";
  const std::string plugin = Bridge::plugin_host_label("com.example.demo") + ".pluginasset.localhost";
  const std::string cat = "/" + (home.path() / "Pictures/cat.png").string().substr(1);
  struct Case {
    const char* what;
    std::string host;
    std::string target;
    Headers headers;
    unsigned status;
    bool secret = true;  // the page shows its host's secret, as the pages the application opens do
  };
  std::vector<Case> cases = {
      {"preview framed by the app, no secret", preview, "/__artifact/x",
       {{"Sec-Fetch-Site", "cross-site"}, {"Referer", origin() + "/"}}, 403, false},
      {"plugin's own path, no secret", plugin, "/com.example.demo/bundle/index.html",
       {{"Sec-Fetch-Site", "same-origin"}}, 403, false},
      {"plugin's own path, another host's secret", plugin, "/com.example.demo/bundle/index.html",
       {{"Sec-Fetch-Site", "same-origin"},
        {"Cookie", testing_support::page_cookie(port, testing_support::page_secret_of(bridge->page_address(preview, "/")))}},
       403, false},
      {"preview framed by the app", preview, "/__artifact/x",
       {{"Sec-Fetch-Site", "cross-site"}, {"Referer", origin() + "/"}}, 200},
      {"preview fetched by the app", preview, "/__artifact/x", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", origin()}}, 200},
      {"preview cross-site, no initiator", preview, "/__artifact/x", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"preview cross-site from another site", preview, "/__artifact/x",
       {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "https://evil.example/page"}}, 403},
      {"preview foreign origin", preview, "/__artifact/x", {{"Origin", "http://evil.example"}}, 403},
      {"preview from a plugin page", preview, "/__artifact/x", {{"Origin", origin(plugin)}}, 403},
      {"sandboxed preview loads its own file", preview, "/home/u/pic.png",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}, {"Referer", origin(preview) + "/"}}, 200},
      {"subresource of no framed page", preview, "/home/u/proj/pic.png",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}}, 403},
      {"the app frames a preview file", preview, "/home/u/proj/index.html",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "iframe"}, {"Referer", origin() + "/"}}, 200},
      {"sandboxed page's image beside it", preview, "/home/u/proj/img/pic.png",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}}, 200},
      {"sandboxed page's script, opaque origin", preview, "/home/u/proj/app.js",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "script"}, {"Origin", "null"}}, 403},
      {"the same request framed by another site", preview, "/home/u/proj/other.html",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "iframe"}}, 403},
      {"subresource outside the framed folder", preview, "/home/u/secret.png",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}}, 403},
      {"climbing out of the framed folder", preview, "/home/u/proj/%2e%2e/secret.png",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}}, 403},
      {"opaque origin elsewhere", preview, "/home/u/pic.png",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}, {"Referer", "https://evil.example/"}}, 403},
      {"program without token", preview, "/__artifact/x", {}, 403},
      {"program with token", preview, "/__artifact/x?token=" + bridge->token(), {}, 200},
      // The front end writes asset addresses itself: the application's page holds the host's cookie.
      {"asset for the app", asset, cat, {{"Sec-Fetch-Site", "cross-site"}, {"Origin", origin()}}, 200},
      {"asset for the app's <img>", asset, cat,
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}, {"Referer", origin() + "/"}}, 200},
      {"asset with the app's Origin, no secret", asset, cat, {{"Sec-Fetch-Site", "cross-site"}, {"Origin", origin()}},
       403, false},
      {"asset with the app's Referer, no secret", asset, cat,
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}, {"Referer", origin() + "/"}}, 403, false},
      {"asset with a plugin's secret", asset, cat,
       {{"Origin", origin()},
        {"Cookie", testing_support::page_cookie(port, testing_support::page_secret_of(bridge->page_address(plugin, "/")))}},
       403, false},
      {"asset, program with token", asset, cat + "?token=" + bridge->token(), {}, 200, false},
      {"asset cross-site", asset, cat, {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"asset foreign origin", asset, cat, {{"Origin", "https://evil.example"}}, 403},
      {"asset for a preview page", asset, cat, {{"Origin", origin(preview)}}, 403},
      {"asset in .ssh", asset, (home.path() / ".ssh/id_ed25519").string(), {{"Origin", origin()}}, 403},
      {"agent credentials", asset, (home.path() / ".claude/.credentials.json").string(), {{"Origin", origin()}}, 403},
      {"app settings", asset, (app_home / "settings.json").string(), {{"Origin", origin()}}, 403},
      {"database journal", asset, (app_home / "app.db-wal").string(), {{"Origin", origin()}}, 403},
      {"outside home", asset, "/etc/hostname", {{"Origin", origin()}}, 403},
      {"plugin's own path", plugin, "/com.example.demo/bundle/index.html", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"plugin asks another plugin's path", plugin, "/com.other/bundle/index.html", {{"Sec-Fetch-Site", "same-origin"}}, 403},
      {"plugin from another plugin's page", plugin, "/com.example.demo/bundle/a.js",
       {{"Origin", origin(Bridge::plugin_host_label("com.other") + ".pluginasset.localhost")}}, 403},
      {"bare plugin scheme host", "pluginasset.localhost", "/com.example.demo/bundle/a.js", {{"Origin", origin()}}, 403},
  };
  for (auto& c : cases) {
    auto headers = c.headers;
    if (c.secret)
      headers.emplace_back("Cookie", testing_support::page_cookie(
                                         port, testing_support::page_secret_of(bridge->page_address(c.host, "/"))));
    auto r = http_get(port, host(c.host), c.target, headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (r.status == 200) {
      auto acao = r.headers.find("access-control-allow-origin");
      bool from_app = std::any_of(c.headers.begin(), c.headers.end(),
                                  [&](auto& h) { return h.first == "Origin" && h.second == origin(); });
      if (from_app) {
        ASSERT_NE(acao, r.headers.end()) << c.what;
        EXPECT_EQ(acao->second, origin()) << c.what;
      } else {
        EXPECT_EQ(acao, r.headers.end()) << c.what;
      }
    }
  }
  EXPECT_EQ(seen_plugin, "com.example.demo");
  auto asset_cookie = testing_support::page_cookie(port, testing_support::page_secret_of(bridge->page_address(asset, "/")));
  EXPECT_EQ(http_get(port, host(asset), cat, {{"Origin", origin()}, {"Cookie", asset_cookie}}).body, "PNG");
  auto refused = http_get(port, host(asset), cat, {{"Origin", origin()}});
  EXPECT_EQ(refused.body, "token required");
}

struct AdmissionCase {
  std::string window;
  std::string cmd;
  json args;
  std::string error;  // empty: admitted
};

TEST_F(BridgeTest, AdmissionOfPlatformAndOwnCommands) {
  auto na = [](const std::string& n) { return "Command " + n + " not allowed by ACL"; };
  auto nu = [](const std::string& u) { return "Not allowed to open url " + u; };
  std::vector<AdmissionCase> cases = {
      {"main", "plugin:window|minimize", json::object(), ""},
      {"main", "plugin:window|start_dragging", json::object(), ""},
      {"main", "plugin:updater|check", json::object(), ""},
      {"pet-overlay", "plugin:window|minimize", json::object(), ""},
      {"pet-overlay", "plugin:window|start_dragging", json::object(), ""},
      {"pet-overlay", "plugin:updater|check", json::object(), ""},
      {"main", "plugin:dialog|message", {{"kind", "confirm"}}, ""},
      {"main", "plugin:window|set_title", {{"title", "x"}}, na("plugin:window|set_title")},
      {"main", "plugin:webview|create_webview", json::object(), na("plugin:webview|create_webview")},
      {"main", "plugin:opener|reveal_item_in_dir", json::object(), na("plugin:opener|reveal_item_in_dir")},
      {"main", "plugin:opener|open_path", json::object(), na("plugin:opener|open_path")},
      {"main", "plugin:global-shortcut|register", json::object(), na("plugin:global-shortcut|register")},
      {"main", "plugin:global-shortcut|unregister_all", json::object(), na("plugin:global-shortcut|unregister_all")},
      {"main", "plugin:window", json::object(), na("plugin:window")},
      {"cu-cursor", "plugin:window|minimize", json::object(), na("plugin:window|minimize")},
      {"cu-cursor", "echo", json::object(), ""},
      {"main", "nope", json::object(), "Command nope not found"},
      {"main", "Echo", json::object(), "Command Echo not found"},
      {"main", "plugin:menu|new", json::object(), "this shell does not support plugin:menu|new"},
      {"main", "plugin:opener|open_url", {{"url", "https://example.com/a"}}, ""},
      {"main", "plugin:opener|open_url", {{"url", "mailto:someone@example.com"}}, ""},
      {"main", "plugin:opener|open_url", {{"url", "http://localhost:8080/docs/x"}}, ""},
      {"main", "plugin:opener|open_url", {{"url", "http://127.0.0.1:3000"}}, ""},
      {"main", "plugin:opener|open_url", {{"url", "http://localhost/x"}}, nu("http://localhost/x")},
      {"main", "plugin:opener|open_url", {{"url", "http://example.com/"}}, nu("http://example.com/")},
      {"main", "plugin:opener|open_url", {{"url", "tel:+123"}}, nu("tel:+123")},
      {"main", "plugin:opener|open_url", {{"url", "HTTPS://example.com"}}, nu("HTTPS://example.com")},
      {"main", "plugin:opener|open_url", {{"url", "https://example.com"}, {"with", "firefox"}},
       nu("https://example.com")},
  };
  std::map<std::string, std::unique_ptr<Page>> pages;
  for (auto w : {"main", "pet-overlay", "cu-cursor"}) pages[w] = std::make_unique<Page>(port, host(), ipc(w));
  for (auto& c : cases) {
    auto r = pages[c.window]->call(c.cmd, c.args);
    EXPECT_EQ(reply_error(r), c.error.empty() ? "<ok>" : c.error) << c.window << " " << c.cmd;
  }
  EXPECT_EQ(bridge->get("main")->minimized, true);
  EXPECT_EQ(bridge->get("cu-cursor")->minimized, false);
}

TEST_F(BridgeTest, PageKindDecidesWhichCommandsPass) {
  auto na = [](const std::string& n) { return "Command " + n + " not allowed by ACL"; };
  const std::string preview = origin("pallix-preview.localhost");
  const std::string plugin = origin(Bridge::plugin_host_label("com.example.demo") + ".pluginasset.localhost");
  // Each page shows its host's secret in the channel's address, as the
  // address the application opened it with gave it.
  auto with_secret = [&](const std::string& page_origin) {
    return ipc("main", false) + "&orvane_page_secret=" +
           testing_support::page_secret_of(bridge->page_address(page_origin.substr(7, page_origin.rfind(':') - 7), "/"));
  };
  for (const auto& o : {preview, plugin})
    EXPECT_EQ(Page(port, host(), ipc("main", false), {{"Origin", o}}).status, 403) << o;
  Page app(port, host(), ipc());
  Page prev(port, host(), with_secret(preview), {{"Origin", preview}, {"Sec-Fetch-Site", "cross-site"}});
  Page plug(port, host(), with_secret(plugin), {{"Origin", plugin}, {"Sec-Fetch-Site", "cross-site"}});
  // A page of the asset host shows its secret as well; the access table grants it nothing.
  EXPECT_NE(testing_support::page_address(port, bridge->token(), "asset.localhost", "/x"), "");
  EXPECT_NE(testing_support::page_address(port, bridge->token(), "pallix-preview.localhost", "/x"), "");
  EXPECT_EQ(Page(port, host(), ipc("main", false), {{"Origin", origin("asset.localhost")}}).status, 403);
  Page asset(port, host(), with_secret(origin("asset.localhost")), {{"Origin", origin("asset.localhost")}});
  ASSERT_TRUE(prev.open() && plug.open() && asset.open());

  for (auto cmd : {"echo", "write_file", "plugin_list", "plugin:app|version", "plugin:window|minimize"}) {
    EXPECT_EQ(reply_error(prev.call(cmd)), na(cmd));
    EXPECT_EQ(reply_error(asset.call(cmd)), na(cmd));
  }
  for (auto cmd : {"write_file", "echo", "update_app_settings", "plugin:app|version"})
    EXPECT_EQ(reply_error(plug.call(cmd)), na(cmd));
  EXPECT_EQ(ran, 0);

  auto r = plug.call("plugin_list", {{"pluginId", "com.someone.else"}});
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["payload"]["plugin"], "com.example.demo");
  EXPECT_EQ(r["payload"]["kind"], static_cast<int>(dispatch::Caller::Kind::PluginPage));
  r = app.call("write_file", {{"path", "/x"}});
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["payload"]["kind"], static_cast<int>(dispatch::Caller::Kind::App));
  EXPECT_EQ(r["payload"]["window"], "main");
  EXPECT_EQ(app.call("plugin:app|version")["payload"], "0.2.0");
  EXPECT_EQ(app.call("plugin:app|identifier")["payload"], "dev.orvane.desk");
}

TEST_F(BridgeTest, FramesOfTheChannel) {
  Page p(port, host(), ipc());
  for (json id : {json(7), json("seven"), json(nullptr), json{{"n", 1}}}) {
    p.invoke(id, "echo", {{"a", 1}});
    json payload{{"args", {{"a", 1}}}, {"kind", 0}, {"window", "main"}, {"plugin", ""}};
    EXPECT_EQ(p.read_text(), R"({"type":"response","id":)" + id.dump() + R"(,"ok":true,"payload":)" + payload.dump() + "}");
  }
  p.send("not json");
  p.send(R"({"type":"other","id":1,"cmd":"echo"})");
  p.send(R"({"type":"invoke","id":2,"cmd":"echo"})");  // no args: null
  auto r = p.read();
  EXPECT_EQ(r["id"], 2);
  EXPECT_TRUE(r["payload"]["args"].is_null());
  for (const char* text : {R"({"type":"invoke","id":4,"cmd":"echo","args":{}})",
                           R"({ "type": "invoke", "id": 4, "cmd": "echo", "args": { } })"}) {
    p.send(text);  // an empty object, as written
    json payload{{"args", json::object()}, {"kind", 0}, {"window", "main"}, {"plugin", ""}};
    EXPECT_EQ(p.read_text(), R"({"type":"response","id":4,"ok":true,"payload":)" + payload.dump() + "}");
  }
  p.invoke(3, "nope");
  EXPECT_EQ(p.read_text(), R"({"type":"response","id":3,"ok":false,"error":"Command nope not found"})");

  p.invoke("s", "slow");
  p.invoke("f", "echo");
  EXPECT_EQ(p.read()["id"], "f");
  EXPECT_EQ(p.read()["id"], "s");
}

TEST_F(BridgeTest, EventsReachAttachedPages) {
  Page a(port, host(), ipc("main"));
  Page b(port, host(), ipc("main"));
  Page pet(port, host(), ipc("pet-overlay"));
  for (int i = 0; i < 100 && bridge->attached() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(bridge->attached("main"), 2u);
  auto target = bridge->desktop_target();
  target->emit("settings://changed", "not json");
  target->emit("bad name!", "1");
  target->emit("settings://changed", R"({"b":2,  "a":1})");
  const std::string frame = R"({"type":"event","name":"settings://changed","payload":{"b":2,  "a":1}})";
  EXPECT_EQ(a.read_text(), frame);
  EXPECT_EQ(b.read_text(), frame);
  EXPECT_EQ(pet.read_text(), frame);
  target->emit_to("pet-overlay", "pet://state", R"("idle")");
  a.invoke(1, "echo");  // the next frame main's page sees is its answer, not the event
  EXPECT_EQ(pet.read_text(), R"({"type":"event","name":"pet://state","payload":"idle"})");
  EXPECT_EQ(a.read()["type"], "response");

  // A page's own emit goes through the same delivery.
  EXPECT_EQ(b.call("plugin:event|emit_to", {{"target", "pet-overlay"}, {"event", "x"}, {"payload", 1}})["ok"], true);
  EXPECT_EQ(pet.read_text(), R"({"type":"event","name":"x","payload":1})");
}

TEST_F(BridgeTest, DestroyingMainRunsTheTeardownAndEndsTheLoop) {
  Page pet(port, host(), ipc("pet-overlay"));
  Page p(port, host(), ipc());
  EXPECT_EQ(p.call("plugin:window|destroy", {{"label", "pet-overlay"}})["ok"], true);
  EXPECT_THROW(pet.read_text(), boost::system::system_error);  // its page was detached
  EXPECT_FALSE(bridge->get("pet-overlay"));
  EXPECT_FALSE(torn_down);
  p.invoke(1, "plugin:window|destroy", json::object());
  main_thread.join();
  EXPECT_TRUE(torn_down);
  EXPECT_EQ(exit_status, 0);
}

TEST_F(BridgeTest, ProcessExitEndsTheLoopWithItsStatus) {
  Page p(port, host(), ipc());
  p.invoke(1, "plugin:process|exit", {{"code", 3}});
  main_thread.join();
  EXPECT_TRUE(torn_down);
  EXPECT_EQ(exit_status, 3);
}

TEST_F(BridgeTest, SyncWorkRunsOnTheMainThread) {
  std::thread::id seen;
  bridge->set_command_handler([&](dispatch::Invocation, dispatch::Responder r) {
    seen = std::this_thread::get_id();
    r(json(shell::on_main_thread()));
    return true;
  });
  Page p(port, host(), ipc());
  EXPECT_EQ(p.call("anything")["payload"], true);
  EXPECT_EQ(seen, main_thread.get_id());
}

class SignalBridgeTest : public BridgeTest {
 protected:
  void SetUp() override { start(nullptr, true); }
};

TEST_F(SignalBridgeTest, SigtermRunsTheTeardownAndExitsZero) {
  Page p(port, host(), ipc());
  ASSERT_TRUE(p.open());
  ::kill(::getpid(), SIGTERM);
  main_thread.join();
  EXPECT_TRUE(torn_down);
  EXPECT_EQ(exit_status, 0);
}

class FrontEndBridgeTest : public BridgeTest {
 protected:
  void SetUp() override {
    auto assets = std::make_shared<context::Assets>();
    (*assets)["/index.html"] = {"<html><head><title>x</title></head><body></body></html>", "text/html; charset=utf-8"};
    (*assets)["/app.js"] = {"1", "text/javascript"};
    start(assets);
  }
};

// The application's page, loaded with the token, carries the asset host's
// secret to that host as a style sheet of its head, allowed by its policy at
// that one address, and the host answers with its cookie.
TEST_F(FrontEndBridgeTest, TheApplicationsPageGetsTheAssetCookie) {
  const std::string address = bridge->page_address("asset.localhost", "/__cookie");
  const std::string secret = testing_support::page_secret_of(address);
  auto page = http_get(port, host(), "/?token=" + bridge->token());
  ASSERT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<link rel=\"stylesheet\" href=\"" + address + "\">"), std::string::npos) << page.body;
  EXPECT_NE(page.headers["content-security-policy"].find("style-src 'self' " + origin("asset.localhost") +
                                                         "/__cookie 'unsafe-inline'"),
            std::string::npos);
  // Without the token the page is served without the secret.
  auto bare = http_get(port, host(), "/", {{"Sec-Fetch-Site", "none"}});
  ASSERT_EQ(bare.status, 200u);
  EXPECT_EQ(bare.body.find(secret), std::string::npos);

  auto sheet = http_get(port, host("asset.localhost"), "/__cookie?orvane_page_secret=" + secret,
                        {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "style"}, {"Referer", origin() + "/"}});
  EXPECT_EQ(sheet.status, 200u);
  EXPECT_EQ(sheet.headers["content-type"], "text/css; charset=utf-8");
  EXPECT_EQ(sheet.headers["set-cookie"], testing_support::page_cookie(port, secret) +
                                             "; Path=/; HttpOnly; Secure; SameSite=None; Partitioned");
  auto forged = secret;
  forged[0] = forged[0] == '0' ? '1' : '0';
  auto refused = http_get(port, host("asset.localhost"), "/__cookie?orvane_page_secret=" + forged,
                          {{"Sec-Fetch-Site", "cross-site"}, {"Referer", origin() + "/"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_FALSE(refused.headers.contains("set-cookie"));
}

TEST_F(FrontEndBridgeTest, MainPageCarriesPolicyScriptsAndCookie) {
  bridge->update("main", [](platform::WindowState& w) { w.spec.initialization_scripts = {"window.__x=1;"}; });
  auto r = http_get(port, host(), "/?token=" + bridge->token(), {{"Sec-Fetch-Site", "none"}});
  ASSERT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("<head><script>window.__x=1;</script><link rel=\"stylesheet\""), std::string::npos) << r.body;
  auto csp = r.headers["content-security-policy"];
  EXPECT_NE(csp.find("default-src 'self'; script-src 'self' 'sha256-GSSatg7gUwSPT29G1ec+dGak8j9ROqNcU/EVwJlQKR8='"),
            std::string::npos) << csp;
  EXPECT_NE(csp.find("http://pallix-preview.localhost http://pallix-preview.localhost:" + std::to_string(port)),
            std::string::npos);
  EXPECT_NE(csp.find("ws://localhost:" + std::to_string(port)), std::string::npos);
  auto cookie = r.headers["set-cookie"];
  EXPECT_EQ(cookie, "orvane_bridge_" + std::to_string(port) + "=" + bridge->token() + "; Path=/; HttpOnly; SameSite=Strict");

  auto js = http_get(port, host(), "/app.js", {{"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(js.status, 200u);
  EXPECT_FALSE(js.headers.contains("content-security-policy"));
  EXPECT_FALSE(js.headers.contains("set-cookie"));
  EXPECT_FALSE(js.headers.contains("access-control-allow-origin"));
  EXPECT_EQ(http_get(port, host(), "/app.js", {{"Sec-Fetch-Site", "cross-site"}}).status, 403u);

  Page p(port, host(), ipc("main", false), {{"Origin", origin()}, {"Cookie", cookie.substr(0, cookie.find(';'))}});
  EXPECT_TRUE(p.open());
}

}  // namespace

namespace {

using testing_support::RawChannel;

// {"type":"invoke","id":<id>,"cmd":"take","args":{"data":"data:image/png;base64,AAAA..."}} of `bytes` bytes.
std::string large_call(const json& id, std::size_t bytes) {
  std::string head = R"({"type":"invoke","id":)" + id.dump() + R"(,"cmd":"take","args":{"data":"data:image/png;base64,)";
  std::string msg = head;
  msg.append(bytes - head.size() - 3, 'A');
  msg += "\"}}";
  return msg;
}

TEST_F(BridgeTest, MalformedRequestsAreAnsweredAndTheBridgeGoesOn) {
  struct Case {
    const char* what;
    std::string request;
    unsigned status;
  };
  const std::string h = "Host: " + host() + "\r\n";
  std::vector<Case> cases = {
      {"garbage line", "\x01\x02 hello there\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/9.9\r\n" + h + "\r\n", 400},
      {"no version", "GET /\r\n" + h + "\r\n", 400},
      {"request line of 1 MiB", "GET /" + std::string(1u << 20, 'a') + " HTTP/1.1\r\n" + h + "\r\n", 431},
      {"negative length", "POST / HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", 400},
      {"100 KB of headers", "GET / HTTP/1.1\r\n" + h + [] {
         std::string hs;
         for (int i = 0; hs.size() < 100'000; ++i) hs += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'x') + "\r\n";
         return hs;
       }() + "\r\n", 431},
  };
  for (auto& c : cases) {
    RawChannel raw(port);
    raw.send_raw(c.request);
    raw.shutdown_send();
    std::string all;
    EXPECT_EQ(raw.read_http_status(&all), c.status) << c.what << ": " << all.substr(0, 200);
    EXPECT_NE(all.find("Connection: close"), std::string::npos) << c.what;
    EXPECT_EQ(http_get(port, host(), "/", {{"Sec-Fetch-Site", "none"}}).status, 503u) << "after " << c.what;
  }
}

TEST_F(BridgeTest, LargeMessageHoldsUpNoOtherChannel) {
  RawChannel big(port, std::chrono::seconds(60));
  ASSERT_TRUE(big.upgrade(host(), ipc()));
  ASSERT_TRUE(big.read_text());  // hello
  Page other(port, host(), ipc());
  ASSERT_TRUE(other.open());
  // As large as a message may be, so that the parse outlasts the waits a
  // loaded machine puts between the other channel's calls.
  const std::string call = large_call("big", 60u << 20);
  big.send_text(call);
  // Every byte has been read by the bridge: from here it parses the message.
  for (int i = 0; i < 6000; ++i) {
    auto queued = testing_support::queued_between(big.local_port(), port);
    ASSERT_TRUE(queued);
    if (*queued == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::atomic<bool> answered{false};
  std::thread reader([&] {
    auto r = big.read_text();
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(*r)["payload"], call.size() - call.find("data:") - 3);
    answered = true;
  });
  // The other channel's calls are answered while the message is parsed. Had
  // the parse held up the bridge, they would all wait for it, and at most the
  // one in flight could finish before its answer is read. A count of calls,
  // not of time, so that a loaded machine slows both sides alike.
  int served = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto version = other.call("host_app_version");
    if (answered) break;
    ASSERT_EQ(version["payload"], "0.2.0");
    ++served;
  }
  reader.join();
  EXPECT_TRUE(answered);
  EXPECT_GE(served, 10) << "the other channel's calls waited for the large message";
}

TEST_F(BridgeTest, LargeMessageIsAnsweredBeforeTheSmallOnesAfterIt) {
  Page p(port, host(), ipc());
  p.send(large_call("big", 1u << 20));
  for (int i = 0; i < 5; ++i) p.invoke(i, "echo");
  EXPECT_EQ(p.read(30)["id"], "big");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.read()["id"], i);
}

TEST_F(BridgeTest, EventsAndAnswersKeepTheirOrder) {
  Page p(port, host(), ipc());
  auto target = bridge->desktop_target();
  std::thread emitter([&] {
    for (int i = 0; i < 1000; ++i) target->emit("n", std::to_string(i));
  });
  for (int i = 0; i < 50; ++i) p.invoke(i, "echo");
  emitter.join();
  int next_event = 0, next_answer = 0;
  while (next_event < 1000 || next_answer < 50) {
    auto f = p.read();
    if (f["type"] == "event") EXPECT_EQ(f["payload"], next_event++);
    else EXPECT_EQ(f["id"], next_answer++);
  }
}

// Far more than the socket takes at once, queued while the page reads
// nothing: the writes end part-way through buffers, and every frame still
// arrives whole and in order, copied into its frame or sent from where it is kept.
TEST_F(BridgeTest, FramesBeyondWhatTheSocketTakesArriveWholeAndInOrder) {
  Page p(port, host(), ipc());
  for (int i = 0; i < 100 && bridge->attached() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto target = bridge->desktop_target();
  auto payload = [](int i) { return std::string(48u << 10, char('a' + i % 26)) + std::to_string(i); };
  constexpr int kEvents = 120;
  for (int i = 0; i < kEvents; ++i) {
    auto text = json(payload(i)).dump();
    if (i % 2) target->take_batch("n", std::make_shared<const std::string>(std::move(text)));
    else target->emit("n", text);
  }
  for (int i = 0; i < kEvents; ++i) {
    auto f = p.read(30);
    ASSERT_EQ(f.value("type", ""), "event") << i;
    ASSERT_EQ(f["payload"], payload(i)) << i;
  }
}

// What memory answers in the burst below: the same text the handler gives,
// so that either path makes the same answer and only its place is seen.
std::shared_ptr<const std::string> version_from_memory(std::string_view cmd, std::chrono::steady_clock::time_point) {
  static const auto text = std::make_shared<const std::string>(R"("0.2.0")");
  return cmd == "host_app_version" ? text : nullptr;
}

// Calls of every kind written in one send, more than the channel keeps in
// flight: each is answered once with its own answer; the answers of the calls
// that run in order (on the main thread, and from memory after them) come in
// the order sent, and an event a command emits arrives between the answer
// before it and its own. The same with the calls the handler answers before
// it returns given a responder that writes their answers where they run.
bool answered_by_return(std::string_view cmd) {
  return cmd == "echo" || cmd == "host_app_version" || cmd == "emit_then_answer" || cmd == "nope";
}

TEST_F(BridgeTest, BurstOfMixedCallsIsAnsweredCallByCall) {
  bridge->set_memory_answers(&version_from_memory);
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "answered in place" : "each with a responder of its own");
    bridge->set_answered_in_place(in_place ? &answered_by_return : nullptr);
    auto channel = greeted_raw();
    RawChannel& raw = *channel;
    enum Kind { Echo, Version, Pool, Refused, Unknown, Emit, kKinds };
    constexpr int kCalls = 300;
    std::string burst;
    for (int i = 0; i < kCalls; ++i) {
      json call{{"type", "invoke"}, {"id", i}};
      static const char* const names[kKinds] = {"echo", "host_app_version", "from_pool", nullptr, "nope",
                                                "emit_then_answer"};
      if (names[i % kKinds]) call["cmd"] = names[i % kKinds];
      else call["cmd"] = i;  // refused: a name that is no text
      if (i % kKinds != Version) call["args"] = {{"i", i}};
      burst += RawChannel::frame_bytes(1, call.dump());
      // A message that names no call is passed over without an answer.
      if (i % 50 == 7) burst += RawChannel::frame_bytes(1, R"({"type":"invoke","cmd":"echo"})");
    }
    raw.send_raw(burst);
    std::vector<int> answered(kCalls, 0);
    int last_in_order = -1, event_before = -1;
    for (int seen = 0; seen < kCalls;) {
      auto text = raw.read_text();
      ASSERT_TRUE(text) << "after " << seen << " answers";
      auto f = json::parse(*text);
      if (f["type"] == "event") {
        ASSERT_EQ(f["name"], "burst");
        int i = f["payload"];
        EXPECT_GT(i, last_in_order) << "event of call " << i << " after a later call's answer";
        event_before = i;
        continue;
      }
      ASSERT_EQ(f["type"], "response") << *text;
      int i = f["id"];
      ASSERT_TRUE(i >= 0 && i < kCalls) << *text;
      ++answered[i];
      ++seen;
      switch (i % kKinds) {
        case Echo: EXPECT_EQ(f["payload"]["args"], json({{"i", i}})) << *text; break;
        case Version: EXPECT_EQ(f["payload"], "0.2.0") << *text; break;
        case Pool: EXPECT_EQ(f["payload"], json({{"pool", i}})) << *text; break;
        case Refused: EXPECT_EQ(reply_error(f), "invalid message: `cmd` is not a string") << *text; break;
        case Unknown: EXPECT_EQ(reply_error(f), "Command nope not found") << *text; break;
        case Emit:
          EXPECT_EQ(f["payload"], i) << *text;
          EXPECT_EQ(event_before, i) << "the answer to call " << i << " came without its event before it";
          break;
      }
      if (i % kKinds == Pool || i % kKinds == Refused) continue;
      EXPECT_GT(i, last_in_order) << "answer " << i << " after answer " << last_in_order;
      last_in_order = i;
    }
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answered[i], 1) << "call " << i;
    // Nothing more: the call without an id got no answer.
    EXPECT_EQ(Page(port, host(), ipc()).call("echo")["ok"], true);
  }
}

// The next frames are whole text frames carrying `expected`, in order.
void expect_text_frames(RawChannel& channel, const std::vector<std::string>& expected) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto frame = channel.read_frame();
    ASSERT_TRUE(frame) << "answer " << i;
    EXPECT_TRUE(frame->fin);
    EXPECT_EQ(frame->opcode, 1u);
    EXPECT_EQ(frame->payload, expected[i]) << "answer " << i;
  }
}

// An answer written where its call runs, as a value or as the kept text of
// one, is the bytes an answer with a responder of its own carries: for each
// kind of value, each kind of id, failures, text that is not UTF-8, and at
// each size where the frame's head grows, where kept text stops being
// written with its head in one pass, or where the answer leaves the shared
// buffer for a frame of its own.
TEST_F(BridgeTest, AnswersWrittenInPlaceAreTheBytesOfAnswersOfTheirOwn) {
  std::vector<std::pair<json, json>> calls;  // id, arguments
  for (json id : {json(7), json(-3), json("an id"), json(2.5), json(std::numeric_limits<std::uint64_t>::max())})
    for (json value : {json("0.2.0"), json(""), json("quote \" back\\ line\n"), json("\xC3\xA9 \xE2\x82\xAC"), json(0),
                       json(-1), json(true), json(nullptr), json(0.25), json::parse(R"({"b":"x","a":1})"),
                       json::parse(R"([1,"a",null])"), json::parse(R"({"nested":{"x":[1]}})"), json(std::string(64, 'y'))})
      calls.push_back({id, {{"value", value}}});
  // With id 7 an answer of `size` bytes of text has a payload of size + 49:
  // heads of 2, 4 and 10 bytes on either side, and the shared buffer's limit.
  for (std::size_t size : {76, 77, 8189, 8190, 16334, 16335, 65486, 65487, 70000})
    calls.push_back({7, {{"size", size}}});
  calls.push_back({8, {{"error", "it failed"}}});
  calls.push_back({9, {{"bad", true}}});
  std::string burst;
  std::vector<std::string> expected;
  for (const auto& [id, args] : calls) {
    burst += RawChannel::frame_bytes(1, json{{"type", "invoke"}, {"id", id}, {"cmd", "answer_as"}, {"args", args}}.dump());
    std::string head = R"({"type":"response","id":)" + dispatch::json(id).dump();
    if (args.contains("error")) expected.push_back(head + R"(,"ok":false,"error":"it failed"})");
    else if (args.contains("bad")) expected.push_back(head + R"(,"ok":false,"error":"response is not valid UTF-8"})");
    else if (args.contains("size"))
      expected.push_back(head + R"(,"ok":true,"payload":")" + std::string(args["size"].get<std::size_t>(), 'x') + "\"}");
    else expected.push_back(head + R"(,"ok":true,"payload":)" + dispatch::json(args["value"]).dump() + "}");
  }
  static constexpr auto in_place_only = [](std::string_view cmd) { return cmd == "answer_as"; };
  enum Way { OwnResponder, InPlace, KeptText };
  for (Way way : {OwnResponder, InPlace, KeptText}) {
    SCOPED_TRACE(way == OwnResponder ? "each with a responder of its own"
                 : way == InPlace    ? "answered in place"
                                     : "answered in place as kept text");
    bridge->set_answered_in_place(way == OwnResponder ? nullptr : +in_place_only);
    hand_kept_text = way == KeptText;
    kept_taken = 0;
    auto channel = greeted_raw();
    channel->send_raw(burst);
    expect_text_frames(*channel, expected);
    // Every answer but the two failures went as kept text.
    EXPECT_EQ(kept_taken, way == KeptText ? int(calls.size()) - 2 : 0);
  }
}

// What memory answers a call named "kept_N" with: a string of N bytes, made
// afresh for each call, so that a text memory gave is seen to be used only
// while the call is answered.
std::shared_ptr<const std::string> sized_from_memory(std::string_view cmd, std::chrono::steady_clock::time_point) {
  std::size_t n = 0;
  if (!cmd.starts_with("kept_") || std::from_chars(cmd.data() + 5, cmd.data() + cmd.size(), n).ec != std::errc())
    return nullptr;
  return std::make_shared<const std::string>('"' + std::string(n, 'x') + '"');
}

// Answers memory gives on the thread that read their calls are written one
// after another into shared buffers, yet each is the bytes it carries alone:
// for each kind of id, at each size where the frame's head grows or the
// answer is sent from where memory keeps it, and for a run of small ones
// long enough to fill several buffers.
TEST_F(BridgeTest, AnswersFromMemoryWrittenTogetherAreTheBytesOfEach) {
  bridge->set_memory_answers(&sized_from_memory);
  std::vector<std::pair<json, std::size_t>> calls;  // id, the answer's string length
  for (json id : {json(7), json(-3), json("an id"), json(2.5), json(std::numeric_limits<std::uint64_t>::max())})
    // With id 7 a string of n bytes makes a payload of n + 49: heads of 2, 4
    // and 10 bytes on either side, and kept text of 16 KiB either side.
    for (std::size_t n : {0, 76, 77, 16381, 16382, 65486, 65487, 70000}) calls.push_back({id, n});
  for (int i = 0; i < 3000; ++i) calls.push_back({i, std::size_t(i % 40)});
  std::string burst;
  std::vector<std::string> expected;
  for (const auto& [id, n] : calls) {
    json call{{"type", "invoke"}, {"id", id}, {"cmd", "kept_" + std::to_string(n)}};
    if (n % 2) call["args"] = json::object();
    burst += RawChannel::frame_bytes(1, call.dump());
    expected.push_back(R"({"type":"response","id":)" + id.dump() + R"(,"ok":true,"payload":")" + std::string(n, 'x') +
                       R"("})");
  }
  auto channel = greeted_raw();
  channel->send_raw(burst);
  expect_text_frames(*channel, expected);
}

// Calls read while an earlier call holds the main thread wait there in
// order; one that memory answers is answered there from memory, not made
// again by its handler, and the rest of the burst still reaches the handler.
TEST_F(BridgeTest, CallsWaitingBehindTheMainThreadAreAnsweredFromMemoryThere) {
  bridge->set_memory_answers(&version_from_memory);
  auto channel = greeted_raw();
  RawChannel& raw = *channel;
  constexpr int kCalls = 40;
  std::string burst = RawChannel::frame_bytes(1, R"({"type":"invoke","id":"gate","cmd":"gate"})");
  for (int i = 0; i < kCalls; ++i)
    burst += RawChannel::frame_bytes(
        1, json{{"type", "invoke"}, {"id", i}, {"cmd", i % 4 == 3 ? "echo" : "host_app_version"}, {"args", json::object()}}
               .dump());
  raw.send_raw(burst);
  ASSERT_TRUE(gate_holds());
  const int echoes_before = ran;
  gate_open = true;
  auto first = raw.read_text();
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(*first)["id"], "gate");
  for (int i = 0; i < kCalls; ++i) {
    auto text = raw.read_text();
    ASSERT_TRUE(text) << i;
    auto f = json::parse(*text);
    ASSERT_EQ(f["id"], i) << *text;
    if (i % 4 == 3) EXPECT_EQ(f["payload"]["window"], "main") << *text;
    else EXPECT_EQ(f["payload"], "0.2.0") << *text;
  }
  EXPECT_EQ(versions_handled, 0);
  EXPECT_EQ(ran - echoes_before, kCalls / 4);
}

// A burst of one channel's calls handed to the main thread at once holds
// another channel's call for no more than a call or two of its own.
TEST_F(BridgeTest, BurstOnTheMainThreadLetsAnotherChannelsCallIn) {
  auto channel_a = greeted_raw(), channel_b = greeted_raw();
  RawChannel &a = *channel_a, &b = *channel_b;
  constexpr int kBusy = 40;
  std::string burst = RawChannel::frame_bytes(1, R"({"type":"invoke","id":"gate","cmd":"gate"})");
  for (int i = 0; i < kBusy; ++i)
    burst += RawChannel::frame_bytes(1, json{{"type", "invoke"}, {"id", i}, {"cmd", "busy"}, {"args", {{"who", "a"}}}}.dump());
  a.send_raw(burst);
  ASSERT_TRUE(gate_holds());
  // A's burst waits behind the gate; B's call is read and handed on meanwhile.
  b.send_text(R"({"type":"invoke","id":"b","cmd":"busy","args":{"who":"b"}})");
  for (int i = 0; i < 2000; ++i) {
    auto queued = testing_support::queued_between(b.local_port(), port);
    ASSERT_TRUE(queued);
    if (*queued == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  gate_open = true;
  auto answer = b.read_text();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer)["id"], "b");
  for (int i = 0; i <= kBusy; ++i) ASSERT_TRUE(a.read_text()) << i;
  std::lock_guard lock(busy_mu);
  auto at = std::find(busy_order.begin(), busy_order.end(), "b");
  ASSERT_NE(at, busy_order.end());
  EXPECT_LE(at - busy_order.begin(), 3) << "B's call waited for most of A's burst";
}

// A frame whose bytes arrive over several reads is unmasked from where each
// read left off: every length of the last partial word, and cuts that leave
// the mask at each of its four phases.
TEST_F(BridgeTest, AFrameArrivingInPiecesIsUnmaskedWhole) {
  RawChannel raw(port);
  ASSERT_TRUE(raw.upgrade(host(), ipc()));
  ASSERT_TRUE(raw.read_text());  // hello
  for (std::size_t pad = 0; pad < 8; ++pad) {
    const std::string text(20 + pad * 3, char('a' + pad));
    const std::string call = R"({"type":"invoke","id":)" + std::to_string(pad) + R"(,"cmd":"echo","args":{"x":")" +
                             text + R"("}})";
    const std::string frame = RawChannel::frame_bytes(1, call);
    // Cut after the head and 1 to 4 bytes, after 4 more or fewer, and in the middle.
    const std::size_t head = frame.size() - call.size();
    const std::size_t cuts[] = {head + 1 + pad % 4, head + 5 + pad % 3, head + 8 + (call.size() - 8) / 2};
    std::size_t from = 0;
    for (auto cut : cuts) {
      raw.send_raw(std::string_view(frame).substr(from, cut - from));
      from = cut;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    raw.send_raw(std::string_view(frame).substr(from));
    auto answer = raw.read_text();
    ASSERT_TRUE(answer) << pad;
    auto a = json::parse(*answer);
    EXPECT_EQ(a["id"], pad);
    EXPECT_EQ(a["payload"]["args"]["x"], text) << "cut at " << cuts[0] << "," << cuts[1] << "," << cuts[2];
  }
}

// Frames a browser or another client may send, read one by one.
TEST_F(BridgeTest, FramesAsTheyComeOverTheWire) {
  auto open = [&] {
    auto raw = std::make_unique<RawChannel>(port);
    EXPECT_TRUE(raw->upgrade(host(), ipc()));
    EXPECT_TRUE(raw->read_text());  // hello
    return raw;
  };
  const std::string echo = R"({"type":"invoke","id":1,"cmd":"echo","args":{"x":"éé"}})";

  // A message in three fragments with a ping between them; a binary message carries no call.
  auto raw = open();
  raw->send_frame(2, "binary bytes");
  raw->send_frame(1, echo.substr(0, 10), false);
  raw->send_frame(0, echo.substr(10, 20), false);
  raw->send_frame(9, "are you there");
  raw->send_frame(0, echo.substr(30), true);
  auto pong = raw->read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10u);
  EXPECT_EQ(pong->payload, "are you there");
  auto answer = raw->read_text();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer)["payload"]["args"]["x"], "éé");

  // Close: the bridge answers with the same code and ends the connection.
  raw->send_frame(8, std::string("\x03\xe8", 2));
  auto closing = raw->read_frame();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->opcode, 8u);
  EXPECT_EQ(closing->payload, std::string("\x03\xe8", 2));
  EXPECT_TRUE(raw->closed_by_peer());

  // Faults end the channel with their close code.
  struct Fault {
    const char* what;
    std::function<void(RawChannel&)> send;
    std::uint16_t code;
  };
  std::vector<Fault> faults = {
      {"unmasked frame", [&](RawChannel& r) { r.send_frame(1, echo, true, false); }, 1002},
      {"continuation without a message", [&](RawChannel& r) { r.send_frame(0, echo); }, 1002},
      {"new message inside a fragmented one", [&](RawChannel& r) {
         r.send_frame(1, "{", false);
         r.send_frame(1, "}");
       }, 1002},
      {"fragmented ping", [&](RawChannel& r) { r.send_frame(9, "x", false); }, 1002},
      {"unknown opcode", [&](RawChannel& r) { r.send_frame(3, "x"); }, 1002},
      {"reserved bit", [&](RawChannel& r) { r.send_raw(std::string("\xc1\x80\0\0\0\0", 6)); }, 1002},
      {"message over 64 MiB", [&](RawChannel& r) {
         // Only the header: the length alone is refused.
         r.send_raw(std::string("\x81\xff\0\0\0\0\x04\0\0\x01\0\0\0\0", 14));
       }, 1009},
      {"fragments adding up to over 64 MiB", [&](RawChannel& r) {
         r.send_frame(1, std::string(1000, ' '), false);
         r.send_raw(std::string("\x80\xff\0\0\0\0\x04\0\0\0\0\0\0\0", 14));
       }, 1009},
      {"invalid UTF-8", [&](RawChannel& r) { r.send_text("{\"type\":\"invoke\",\"id\":1,\"cmd\":\"echo\",\"args\":\"\xff\"}"); }, 1007},
      // in a call otherwise written as pages write it, the name and the id
      {"invalid UTF-8 in the name", [&](RawChannel& r) {
         r.send_text("{\"type\":\"invoke\",\"id\":1,\"cmd\":\"host_app_version\xc3\",\"args\":{}}");
       }, 1007},
      {"invalid UTF-8 in a string id", [&](RawChannel& r) {
         r.send_text("{\"type\":\"invoke\",\"id\":\"\xe4\xb8\",\"cmd\":\"host_app_version\"}");
       }, 1007},
      {"invalid UTF-8 in a large message", [&](RawChannel& r) {
         auto m = large_call(1, 200'000);
         m[1000] = '\xc0';
         r.send_text(m);
       }, 1007},
  };
  for (auto& f : faults) {
    auto r = open();
    f.send(*r);
    auto frame = r->read_frame();
    ASSERT_TRUE(frame) << f.what;
    EXPECT_EQ(frame->opcode, 8u) << f.what;
    ASSERT_EQ(frame->payload.size(), 2u) << f.what;
    EXPECT_EQ((unsigned char)frame->payload[0] * 256 + (unsigned char)frame->payload[1], f.code) << f.what;
    EXPECT_TRUE(r->closed_by_peer()) << f.what;
  }
  EXPECT_EQ(Page(port, host(), ipc()).call("echo")["ok"], true);
}

}  // namespace
