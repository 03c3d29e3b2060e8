// Web access as the front end and a browser meet it: the real orvane-desk
// with a private HOME, its commands on the window's channel, curl on
// loopback (as a relay request where the case needs one) and sqlite3 on the
// device rows.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/curl.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace desk_web_tests {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::write_file;

class DeskWeb : public ::testing::Test {
 protected:
  testing_support::ScratchDir home{"desk-web"};
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::unique_ptr<testing_support::BridgePage> page;

  void start(std::vector<std::string> launcher = {}, std::map<std::string, std::string> env = {}) {
    desk = std::make_unique<testing_support::DeskProcess>(home.path(), std::move(env), std::move(launcher));
    auto info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
  }
  json call(const std::string& cmd, const json& args = json::object()) { return page->call(cmd, args); }
  json ok(const std::string& cmd, const json& args = json::object()) {
    auto r = call(cmd, args);
    EXPECT_TRUE(r.value("ok", false)) << cmd << ": " << r.dump();
    return r.value("payload", json());
  }
  testing_support::CurlResult get(std::uint16_t port, const std::string& target, std::vector<std::string> args = {}) {
    args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
    return testing_support::curl(home / "curl", args);
  }
  fs::path settings() { return home / ".orvane-desk" / "settings.json"; }
  json settings_json() { return json::parse(read_file(settings())); }
  // A remote session on /ws of the running web server: direct with the token,
  // or through the relay path with a device cookie.
  std::unique_ptr<testing_support::BridgePage> remote(std::uint16_t port, const std::string& token,
                                                      const std::string& relay_cookie = {}) {
    auto host = "127.0.0.1:" + std::to_string(port);
    if (relay_cookie.empty()) return std::make_unique<testing_support::BridgePage>(port, host, "/ws?token=" + token);
    return std::make_unique<testing_support::BridgePage>(
        port, host, "/ws", testing_support::BridgePage::Headers{{"x-pallix-via", "relay"}, {"Cookie", relay_cookie}});
  }
  // The window's event frames named `name` seen so far, taken off the page.
  std::vector<json> take_window_events(const std::string& name) {
    std::vector<json> out;
    for (auto& e : page->events)
      if (e["name"] == name) out.push_back(e["payload"]);
    page->events.clear();
    return out;
  }
  // The listening sockets on `port` as ss lists them.
  void platform_listing(std::uint16_t port, std::size_t expected) {
    auto out = home / "ss.out";
    ASSERT_EQ(std::system(("ss -Hltn 'sport = :" + std::to_string(port) + "' > " + out.string()).c_str()), 0);
    auto text = read_file(out);
    EXPECT_EQ(std::size_t(std::count(text.begin(), text.end(), '\n')), expected) << text;
    if (expected) {
      EXPECT_NE(text.find("0.0.0.0:" + std::to_string(port)), std::string::npos) << text;
    }
  }
};

TEST_F(DeskWeb, StartServeRotateAndStop) {
  start();
  EXPECT_TRUE(ok("web_access_status").is_null());
  auto ips = ok("web_access_available_ips");
  ASSERT_TRUE(ips.is_array());
  EXPECT_TRUE(std::any_of(ips.begin(), ips.end(), [](const json& e) { return e["ip"] == "127.0.0.1"; }));

  auto info = ok("web_access_start");
  ASSERT_TRUE(info.is_object());
  std::uint16_t port = info["port"];
  std::string token = info["token"];
  EXPECT_NE(info["url"].get<std::string>().find(":" + std::to_string(port) + "/?token=" + token), std::string::npos);
  EXPECT_EQ(ok("web_access_start")["token"], token) << "a second start answers the running server";
  // One listening socket, on every IPv4 address.
  platform_listing(port, 1);
  EXPECT_EQ(json::parse(read_file(settings()))["webAccessToken"], token);

  write_file(home / "hello.txt", "hello");
  auto file = [&](const std::string& t) { return get(port, "/file?path=" + (home / "hello.txt").string() + "&token=" + t); };
  EXPECT_EQ(file(token).body, "hello");
  EXPECT_EQ(get(port, "/").status, 503) << "this build embeds no front end";

  std::string rotated = ok("web_access_rotate_token");
  EXPECT_EQ(file(token).status, 403);
  EXPECT_EQ(file(rotated).status, 200);
  EXPECT_EQ(ok("web_access_status")["url"].get<std::string>().find(rotated) != std::string::npos, true);

  EXPECT_TRUE(ok("web_access_stop").is_null());
  EXPECT_TRUE(ok("web_access_stop").is_null());
  EXPECT_TRUE(ok("web_access_status").is_null());
  EXPECT_EQ(file(rotated).status, 0);
  platform_listing(port, 0);
}

TEST_F(DeskWeb, RelayPairingWithTheRealProgram) {
  write_file(settings(), R"({"webAuthEnabled": true})");
  start();
  std::uint16_t port = ok("web_access_start")["port"];
  auto fresh = get(port, "/", {"-H", "x-pallix-via: relay"});
  ASSERT_EQ(fresh.status, 403);
  std::smatch m;
  auto cookie = fresh.header("set-cookie");
  ASSERT_TRUE(std::regex_search(cookie, m, std::regex("pallix_device=([0-9a-f]{32});")));
  std::string id = m[1];
  std::string key = ok("rotate_web_pair_key");
  ASSERT_EQ(key.size(), 8u);
  auto lower = key;
  for (auto& c : lower) c = char(std::tolower(c));
  auto unlocked = get(port, "/unlock", {"-H", "x-pallix-via: relay", "-H", "Cookie: pallix_device=" + id,
                                        "-A", "phone-browser", "--data-binary", "key=" + lower});
  EXPECT_NE(unlocked.body.find("等待电脑端授权"), std::string::npos) << unlocked.body;
  auto row = testing_support::sqlite_script(home / ".orvane-desk" / "app.db",
                                            "SELECT user_agent, approved_at IS NULL FROM web_devices WHERE id='" + id + "';",
                                            home.path());
  EXPECT_EQ(row, "phone-browser|1\n");
  auto devices = ok("web_devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["id"], id);
  EXPECT_EQ(ok("web_device_approve", {{"id", id}}), true);
  EXPECT_EQ(get(port, "/", {"-H", "x-pallix-via: relay", "-H", "Cookie: pallix_device=" + id}).status, 503)
      << "admitted: the missing front end answers";
  // The approved device opens a relay session: remote control is on while it lives.
  page->events.clear();
  auto session = remote(port, "", "pallix_device=" + id);
  ASSERT_TRUE(session->open());
  EXPECT_TRUE(session->call("clipboard_file_paths", nullptr).value("ok", false));
  EXPECT_EQ(ok("remote_control_active"), true);
  session.reset();
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = ok("remote_control_active") == false;
  }
  EXPECT_TRUE(ended);
  auto remote_events = take_window_events("web://remote");
  ASSERT_EQ(remote_events.size(), 2u);
  EXPECT_EQ(remote_events[0], json::parse(R"({"active":true})"));
  EXPECT_EQ(remote_events[1], json::parse(R"({"active":false})"));
  EXPECT_EQ(ok("web_device_rename", {{"id", id}, {"name", "  "}}), true);
  EXPECT_EQ(ok("web_device_revoke", {{"id", id}}), true);
  EXPECT_EQ(ok("web_device_revoke", {{"id", id}}), false);
}

TEST_F(DeskWeb, AutostartPrintsTheAddressWithoutTheToken) {
  write_file(settings(), R"({"webAccessAutoStart": true})");
  start();
  std::string out;
  for (int i = 0; i < 200 && out.find("[web] autostart: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    out = read_file(home / "desk.stdout");
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\[web\] autostart: http://[0-9.]+:([0-9]+)\n)"))) << out;
  auto status = ok("web_access_status");
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(std::to_string(status["port"].get<int>()), m[1].str());
  EXPECT_EQ(out.find(status["token"].get<std::string>()), std::string::npos);
}

// With few descriptors, a burst of connections past the limit makes accept
// fail for a while; the server waits and serves again once they close.
TEST_F(DeskWeb, ABurstPastTheDescriptorLimitPassesAndTheServerServesAgain) {
  ASSERT_NO_FATAL_FAILURE(start({"/usr/bin/prlimit", "--nofile=256:256", "--"}));
  // The TLS library is loaded once app.db has opened, which may come after
  // the runtime file; it needs descriptors of its own, so the burst waits for
  // it.
  auto loaded = [&] {
    return read_file("/proc/" + std::to_string(desk->pid()) + "/maps").find("libcrypto.so") != std::string::npos;
  };
  for (int i = 0; i < 2000 && !loaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(loaded()) << desk->stderr_text();
  std::uint16_t port = ok("web_access_start")["port"];
  std::vector<int> burst;
  for (int i = 0; i < 400; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) burst.push_back(fd);
    else if (fd >= 0) ::close(fd);
  }
  EXPECT_GT(burst.size(), 256u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int fd : burst) ::close(fd);
  testing_support::CurlResult r;
  for (int i = 0; i < 50 && r.status != 503; ++i) {
    r = get(port, "/");
    if (r.status != 503) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(ok("web_access_status").is_object());
}

// Terminal output from commands of the window reaches a remote session as the
// window gets it; a session that opens later gets only what comes after.
TEST_F(DeskWeb, TerminalOutputReachesRemoteSessions) {
  start({}, {{"SHELL", "/bin/bash"}});
  auto info = ok("web_access_start");
  std::uint16_t port = info["port"];
  std::string token = info["token"];
  auto first = remote(port, token);
  ASSERT_TRUE(first->open());
  page->events.clear();

  // The output payloads a reader got, up to the one holding `marker`.
  auto has = [](const std::vector<json>& payloads, const std::string& marker) {
    for (auto& p : payloads)
      for (auto& e : p)
        if (e.value("data", "").find(marker) != std::string::npos) return true;
    return false;
  };
  auto window_until = [&](const std::string& marker) {
    std::vector<json> got;
    for (int i = 0; i < 500 && !has(got, marker); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      call("web_access_status");
      for (auto& p : take_window_events("terminal://output")) got.push_back(p);
    }
    return got;
  };
  auto session_until = [&](testing_support::BridgePage& s, const std::string& marker) {
    std::vector<json> got;
    while (!has(got, marker)) {
      auto frame = s.read_within(std::chrono::seconds(10));
      if (frame.is_null()) break;
      if (frame["type"] == "event" && frame["name"] == "terminal://output") got.push_back(frame["payload"]);
    }
    return got;
  };

  ok("terminal_open", {{"id", "t1"}, {"cwd", home.path().string()}, {"cols", 80}, {"rows", 24}});
  ok("terminal_write", {{"id", "t1"}, {"data", "echo first-$((40+2))\n"}});
  auto in_window = window_until("first-42");
  auto in_session = session_until(*first, "first-42");
  ASSERT_TRUE(has(in_window, "first-42"));
  EXPECT_EQ(in_session, in_window);

  auto later = remote(port, token);
  ASSERT_TRUE(later->open());
  ok("terminal_write", {{"id", "t1"}, {"data", "echo second-$((40+3))\n"}});
  auto after = session_until(*later, "second-43");
  EXPECT_TRUE(has(after, "second-43"));
  EXPECT_FALSE(has(after, "first-42"));
  ok("terminal_close", {{"id", "t1"}});
}

// The relay's commands through the bridge, settings.json read back, and its
// rows over /ws answering as the desktop's do.
TEST_F(DeskWeb, RelayCommandsThroughTheBridgeAndOverTheSocket) {
  // The switch on but no address: nothing starts at launch, and starts keep the switch.
  write_file(settings(), R"({"webRelayUnattended": true})");
  start();
  ok("web_access_start");  // its token write announces itself; the relay's own writes do not
  call("web_access_status");
  page->events.clear();
  struct Case {
    std::string address, agent, public_url;
  } cases[] = {
      {"https://x/", "wss://x", "https://x/"}, {"http://x", "ws://x", "http://x/"},
      {"ws://x", "ws://x", "ws://x/"},         {"wss://x", "wss://x", "wss://x/"},
      {"x", "wss://x", "x/"},                  {"HTTPS://x", "wss://HTTPS://x", "HTTPS://x/"},
      {"  https://x///  ", "wss://x", "https://x/"},
  };
  const std::string key = " a b+c/d\xC3\xA9 ";
  for (const auto& c : cases) {
    auto started = ok("web_relay_start", {{"url", c.address}, {"key", key}});
    EXPECT_EQ(started["agentUrl"], c.agent + "/agent?key=a%20b%2Bc%2Fd%C3%A9") << c.address;
    EXPECT_EQ(started["url"], c.public_url) << c.address;
    EXPECT_EQ(started["connected"], false);
    EXPECT_TRUE(started["error"].is_null());
    auto s = settings_json();
    EXPECT_EQ(s["webRelayKey"], "a b+c/d\xC3\xA9");
    EXPECT_EQ(s["webRelayUnattended"], true) << "a start leaves the switch alone";
  }
  EXPECT_EQ(settings_json()["webRelayUrl"], "https://x///");
  EXPECT_TRUE(take_window_events("settings://changed").empty());
  auto before = read_file(settings());
  for (std::string empty : {"/", "   "}) {
    auto r = call("web_relay_start", {{"url", empty}, {"key", "k"}});
    EXPECT_EQ(testing_support::error_of(r), "relay address is empty");
  }
  EXPECT_EQ(read_file(settings()), before);

  // Over /ws: the status the desktop sees, and the switch under its remote name.
  auto web = ok("web_access_status");
  auto session = remote(web["port"], web["token"]);
  ASSERT_TRUE(session->open());
  // The client goes on trying "x" meanwhile, so a failed attempt may set the
  // error between two reads: the rest of the status must hold still.
  auto steady = [](json s) {
    s.erase("error");
    return s;
  };
  auto status = session->call("web_relay_status", nullptr);
  EXPECT_EQ(steady(status["payload"]), steady(ok("web_relay_status")));
  EXPECT_EQ(status["payload"]["agentUrl"], "wss://x/agent?key=a%20b%2Bc%2Fd%C3%A9");
  for (bool enabled : {false, true}) {
    auto unattended = session->call("web_relay_unattended", {{"enabled", enabled}});
    EXPECT_TRUE(unattended.value("ok", false)) << unattended.dump();
    EXPECT_TRUE(unattended["payload"].is_null());
    EXPECT_EQ(settings_json()["webRelayUnattended"], enabled);
  }
  call("web_access_status");
  EXPECT_EQ(take_window_events("settings://changed").size(), 2u);
  EXPECT_EQ(steady(ok("web_relay_status")), steady(status["payload"])) << "the running client is left alone";

  // A stop, then one with no client: the flag off and `web://relay` once each.
  for (int round = 0; round < 2; ++round) {
    page->events.clear();
    EXPECT_TRUE(ok("web_relay_stop").is_null());
    call("web_access_status");
    EXPECT_EQ(take_window_events("web://relay").size(), 1u) << round;
    EXPECT_EQ(settings_json()["webRelayUnattended"], false);
    EXPECT_TRUE(ok("web_relay_status").is_null());
  }
  EXPECT_TRUE(ok("web_access_status").is_object()) << "the web server keeps running";
}

// At launch the relay starts by itself only with the switch on and both
// address and key set.
TEST_F(DeskWeb, UnattendedRelayAtLaunch) {
  // The relay dialled is on loopback, where nothing listens: no name is looked up.
  write_file(settings(), R"({"webRelayUnattended": true, "webRelayUrl": "https://127.0.0.1:1", "webRelayKey": "  "})");
  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(ok("web_relay_status").is_null());
  EXPECT_TRUE(ok("web_access_status").is_null());
  page.reset();
  desk.reset();

  write_file(settings(), R"({"webRelayUnattended": true, "webRelayUrl": " https://127.0.0.1:1 ", "webRelayKey": " K "})");
  start();
  json status;
  for (int i = 0; i < 100 && status.is_null(); ++i) {
    status = ok("web_relay_status");
    if (status.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["agentUrl"], "wss://127.0.0.1:1/agent?key=K");
  EXPECT_TRUE(ok("web_access_status").is_object()) << "the relay's start started the web server";
}

}  // namespace desk_web_tests
