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

  void start(std::vector<std::string> launcher = {}) {
    desk = std::make_unique<testing_support::DeskProcess>(home.path(), std::map<std::string, std::string>{},
                                                          std::move(launcher));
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
  start({"/usr/bin/prlimit", "--nofile=256:256", "--"});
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

}  // namespace desk_web_tests
