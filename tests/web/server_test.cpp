// The web access server in process: start and stop, the port, the token and
// its rotation, the listener's failures and the addresses of the link.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <dirent.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <regex>
#include <thread>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "core/state.hpp"
#include "settings/pairing.hpp"
#include "settings/store.hpp"
#include "support/loopback_port.hpp"
#include "web/web_fixture.hpp"
#include "web/web_impl.hpp"

namespace web_server_tests {

using web_testing::Fixture;

// regex_match must cover the whole text, so this means exactly 64 lowercase hex digits. A longer
// token, or one with capitals, does not pass.
bool is_token(const std::string& t) { return std::regex_match(t, std::regex("[0-9a-f]{64}")); }

// Listening sockets of this process on `port`.
std::vector<int> listeners_on(std::uint16_t port) {
  // Walks the open descriptors of this process through /proc, so it works on Linux only. Looking
  // at the sockets themselves shows how many listeners exist, which a successful connection could
  // not tell.
  std::vector<int> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int listening = 0;
    socklen_t len = sizeof listening;
    // getsockopt fails for descriptors that are not sockets, such as the one that reads this
    // directory, and connected sockets report zero. Both are skipped, so only listening sockets
    // remain.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    // Only IPv4 sockets count. The port is stored in network byte order, hence ntohs before the
    // comparison.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      out.push_back(fd);
  }
  return out;
}

TEST(WebServer, StartsOnASystemPortAndStopsTwiceAndBindsTheSamePortAgain) {
  Fixture f;
  auto info = f.start();
  ASSERT_NE(info.port, 0);
  EXPECT_TRUE(is_token(info.token));
  EXPECT_EQ(info.url, "http://127.0.0.1:" + std::to_string(info.port) + "/?token=" + info.token);
  EXPECT_EQ(listeners_on(info.port).size(), 1u);
  // The new token was saved for the next start.
  EXPECT_EQ(nlohmann::json::parse(f.settings_text())["webAccessToken"], info.token);
  // Saving the generated token announces the change once. The start with a stored token, tested
  // further down, announces nothing.
  EXPECT_EQ(f.events->count("settings://changed"), 1u);

  // The network thread is busy when the stop comes: the stop still returns
  // only once the listener is closed, so a start right after binds the port.
  boost::asio::post(f.state->web->io(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
  web::web_access_stop(*f.state);
  EXPECT_TRUE(listeners_on(info.port).empty()) << "the port is free when the stop returns";
  // A second stop finds nothing running and must simply return.
  web::web_access_stop(*f.state);
  EXPECT_FALSE(web::web_access_status(*f.state));
  EXPECT_EQ(f.get("/").status, 0) << "nothing listens after a stop";

  // Pins the port and token of the first run, so the restart must bind the very port that was just
  // released and must not generate a new token.
  f.write_settings(nlohmann::json{{"webAccessPort", info.port}, {"webAccessToken", info.token}}.dump());
  auto again = f.start();
  EXPECT_EQ(again.port, info.port);
  EXPECT_EQ(again.token, info.token);
  EXPECT_EQ(f.get("/").status, 200);
}

TEST(WebServer, ConcurrentStartsLeaveOneListener) {
  Fixture f;
  std::vector<std::future<util::Result<web::WebAccessInfo>>> starts;
  // The async policy forces real threads; the default could run the starts one after another on
  // get(). The futures are declared after the fixture and wait for their threads when destroyed,
  // so a failed assertion cannot destroy the fixture under a running start.
  for (int i = 0; i < 4; ++i)
    starts.push_back(std::async(std::launch::async, [&] { return web::web_access_start(*f.state); }));
  std::vector<web::WebAccessInfo> infos;
  for (auto& s : starts) {
    auto r = s.get();
    ASSERT_TRUE(r) << r.error();
    infos.push_back(*r);
  }
  // A start that comes second reports the server that is already running: all four answers carry
  // one port and one token.
  for (auto& i : infos) {
    EXPECT_EQ(i.port, infos[0].port);
    EXPECT_EQ(i.token, infos[0].token);
  }
  EXPECT_EQ(listeners_on(infos[0].port).size(), 1u);
}

TEST(WebServer, AConfiguredPortHeldElsewhereFailsNamingIt) {
  Fixture f;
  // Keeps the port occupied for the whole test, so the start below has to fail on binding. No
  // other port may be picked instead, because the user configured this one.
  testing_support::SilentListener held;
  ASSERT_TRUE(held.listening());
  auto port = held.port();
  f.write_settings(nlohmann::json{{"webAccessPort", port}}.dump());
  auto r = web::web_access_start(*f.state);
  ASSERT_FALSE(r);
  // The text says that binding the port failed, perhaps because it is in use or permission is
  // lacking. It is matched byte for byte up to the colon; the system's reason follows and is left
  // open.
  EXPECT_TRUE(r.error().starts_with("端口 " + std::to_string(port) + " 绑定失败（可能已被占用或权限不足）: "))
      << r.error();
  EXPECT_FALSE(web::web_access_status(*f.state));
}

TEST(WebServer, StoredTokensOfSpacesAreReplacedAndPaddedOnesKept) {
  {
    Fixture f;
    // A token of blanks counts as no token: a new one is generated and saved over it.
    f.write_settings(R"({"webAccessToken": "   "})");
    auto info = f.start();
    EXPECT_TRUE(is_token(info.token));
    EXPECT_EQ(nlohmann::json::parse(f.settings_text())["webAccessToken"], info.token);
  }
  {
    Fixture f;
    f.write_settings(R"({"webAccessToken": " padded "})");
    auto info = f.start();
    // A token with any visible character is used exactly as stored, its outer spaces included.
    // Nothing is saved, so no settings event is sent.
    EXPECT_EQ(info.token, " padded ");
    EXPECT_EQ(f.events->count("settings://changed"), 0u);
  }
  {
    // Unreadable settings: the new token serves this server only.
    Fixture f;
    f.write_settings("{not json");
    auto info = f.start();
    EXPECT_TRUE(is_token(info.token));
    // The file keeps its text, so a start never overwrites settings that it could not parse.
    EXPECT_EQ(f.settings_text(), "{not json");
  }
}

TEST(WebServer, RotationRefusesTheOldTokenAtOnce) {
  Fixture f;
  auto info = f.start();
  testing_support::write_file(f.home / "notes.txt", "hello");
  // Reads a file through the web route, so the status shows whether a token is accepted at that
  // moment by the running server.
  auto file = [&](const std::string& token) { return f.get("/file?path=" + (f.home / "notes.txt").string() + "&token=" + token); };
  EXPECT_EQ(file(info.token).status, 200);
  auto rotated = web::rotate_access_token(*f.state);
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_NE(*rotated, info.token);
  // No restart lies between the rotation and this request: the running server itself must have
  // switched tokens.
  EXPECT_EQ(file(info.token).status, 403);
  EXPECT_EQ(file(*rotated).body, "hello");
  auto status = web::web_access_status(*f.state);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->token, *rotated);
  EXPECT_EQ(status->url, "http://127.0.0.1:" + std::to_string(info.port) + "/?token=" + *rotated);
  EXPECT_EQ(nlohmann::json::parse(f.settings_text())["webAccessToken"], *rotated);

  // A save that fails changes nothing: the running token stays.
  std::filesystem::remove(f.settings_path);
  // A directory now stands where the settings file was, so saving fails even for root, whom
  // permission bits would not stop.
  std::filesystem::create_directories(f.settings_path);
  EXPECT_FALSE(web::rotate_access_token(*f.state));
  EXPECT_EQ(f.token(), *rotated);
  EXPECT_EQ(file(*rotated).status, 200);
}

TEST(WebServer, RoutesByMethodAndPath) {
  Fixture f;
  f.start();
  auto unlock = f.get("/unlock");
  EXPECT_EQ(unlock.status, 303);
  EXPECT_EQ(unlock.header("location"), "/");
  EXPECT_EQ(f.get("/", false, {"-X", "PUT"}).status, 405);
  EXPECT_EQ(f.get("/file?path=x", false, {"-X", "POST"}).status, 405);
  EXPECT_EQ(f.get("/plugin-asset/t/x", false, {"-X", "DELETE"}).status, 405);
  // The header block is larger than the server accepts, so it answers 431 before any routing
  // matters.
  EXPECT_EQ(f.get("/", false, {"-H", "X-Big: " + std::string(20000, 'a')}).status, 431);
  // The session route's token rule, ahead of the session itself: byte for byte.
  auto upper = f.token();
  // Turning a to f into capitals keeps the value as a hex number but changes the bytes, so this
  // token must be refused.
  for (auto& c : upper) c = char(std::toupper(c));
  // A complete WebSocket handshake written out as headers. With these present, the 403 answers
  // below are due to the token and not to a malformed upgrade.
  std::vector<std::string> upgrade{"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                   "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  EXPECT_EQ(f.get("/ws?token=" + upper, false, upgrade).status, 403);
  EXPECT_EQ(f.get("/ws", false, upgrade).status, 403);
  // Not an upgrade at all: refused before the token is looked at.
  EXPECT_EQ(f.get("/ws?token=" + f.token()).status, 426);
}

TEST(WebServer, AListenerClosedUnderneathIsNotShownAsRunning) {
  Fixture f;
  auto info = f.start();
  auto fds = listeners_on(info.port);
  ASSERT_EQ(fds.size(), 1u);
  ::shutdown(fds[0], SHUT_RDWR);
  // The network thread notices the dead listener in its own time, so the status is polled up to
  // 100 times with 20 ms between, about two seconds at most. The shutdown above ends listening but
  // leaves the descriptor open in the server's hands.
  for (int i = 0; i < 100 && web::web_access_status(*f.state); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(web::web_access_status(*f.state));
  // And it starts again.
  EXPECT_NE(f.start().port, 0);
}

// The front end's copy of the settings predates rotations: saving it never
// brings a replaced key or token back.
TEST(WebServer, StaleSettingsFromTheFrontEndNeverRestoreAReplacedKey) {
  Fixture f;
  f.write_settings(R"({"webAuthEnabled": true, "webAuthKey": "BCDFGHJK"})");
  f.start();
  // This copy holds the first key and token. It is saved again and again below while the rotator
  // replaces both.
  auto stale = settings::load_app_settings(f.settings_path);
  ASSERT_TRUE(stale);
  std::atomic<bool> done{false};
  std::vector<std::string> replaced;
  std::mutex mu;
  std::thread rotator([&] {
    for (int i = 0; i < 30; ++i) {
      // Only this thread rotates, so the key read here is the one that the next line replaces. The
      // first one collected is the key written above.
      auto before = settings::load_app_settings(f.settings_path);
      ASSERT_TRUE(settings::rotate_pairing_key(f.settings_path, nullptr));
      ASSERT_TRUE(web::rotate_access_token(*f.state));
      std::lock_guard lock(mu);
      if (before && before->web_auth_key) replaced.push_back(*before->web_auth_key);
    }
    done = true;
  });
  // Runs against the 30 rotations, so that saves land before, between and after them. A save that
  // wrote its whole copy would bring the first key back.
  while (!done) {
    auto copy = *stale;
    copy.theme = "light";
    (void)settings::update_app_settings(f.settings_path, nullptr, copy);
  }
  rotator.join();
  auto now = settings::load_app_settings(f.settings_path);
  ASSERT_TRUE(now && now->web_auth_key);
  // Two outcomes are kept apart: the lookup itself must succeed, and its answer must be that the
  // old key does not match. The list is read without the lock because the rotator has been joined.
  for (auto& old : replaced) {
    auto matched = settings::consume_pairing_key(f.settings_path, nullptr, old);
    ASSERT_TRUE(matched);
    EXPECT_FALSE(*matched) << "a replaced key matched: " << old;
  }
  EXPECT_EQ(now->web_access_token, f.token());
  // The theme shows that the stale saves did take effect. Only the key and the token in them were
  // held back; the save as a whole was not refused.
  EXPECT_EQ(now->theme, "light");
}

struct AddressCase {
  const char* what;
  std::vector<web::InterfaceAddress> listing;
  // Address, label and adapter name in the exact order in which they are offered. The name is
  // empty when the system gave none.
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> expected;
  // The address meant for the local network, which need not be the first one offered: in the first
  // case Tailscale leads the list, but this is 192.168.1.20.
  std::string lan_ip;
};

TEST(WebServer, AddressesAreLabelledAndRanked) {
  const std::vector<AddressCase> cases = {
      {"the example",
       {{"192.168.1.20", "Wi-Fi"}, {"100.101.1.2", "Tailscale"}, {"169.254.3.4", "Ethernet"}},
       {{"100.101.1.2", "100.101.1.2 (Tailscale)", "Tailscale"},
        {"192.168.1.20", "192.168.1.20 (Wi-Fi)", "Wi-Fi"},
        {"127.0.0.1", "127.0.0.1 (Localhost)", "Loopback"}},
       "192.168.1.20"},
      {"CGNAT", {{"100.70.0.5", "Ethernet 2"}},
       {{"100.70.0.5", "100.70.0.5 (CGNAT)", "Ethernet 2"}, {"127.0.0.1", "127.0.0.1 (Localhost)", "Loopback"}},
       "100.70.0.5"},
      {"loopback only", {{"127.0.0.1", "lo"}}, {{"127.0.0.1", "127.0.0.1 (Localhost)", "lo"}}, "127.0.0.1"},
      {"text order", {{"10.0.0.3", "eth1"}, {"10.0.0.20", "eth0"}, {"198.18.0.1", "bench"}, {"0.0.0.0", "x"}},
       {{"10.0.0.20", "10.0.0.20 (eth0)", "eth0"},
        {"10.0.0.3", "10.0.0.3 (eth1)", "eth1"},
        {"127.0.0.1", "127.0.0.1 (Localhost)", "Loopback"}},
       "10.0.0.3"},
      {"public only", {{"203.0.113.9", "eth0"}},
       {{"203.0.113.9", "203.0.113.9 (eth0)", "eth0"}, {"127.0.0.1", "127.0.0.1 (Localhost)", "Loopback"}},
       "203.0.113.9"},
      {"tailscale by name, unnamed adapter", {{"203.0.113.7", "tailscale0"}, {"192.168.5.5", ""}},
       {{"203.0.113.7", "203.0.113.7 (tailscale0)", "tailscale0"},
        {"192.168.5.5", "192.168.5.5", std::nullopt},
        {"127.0.0.1", "127.0.0.1 (Localhost)", "Loopback"}},
       "192.168.5.5"},
  };
  for (auto& c : cases) {
    Fixture f;
    // Replaces the machine's own interfaces with the case's listing, and must be set before the
    // start, whose answer is checked.
    f.addresses = c.listing;
    auto info = f.start();
    std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> got;
    for (auto& e : info.available_ips) got.emplace_back(e.ip, e.label, e.interface_name);
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_EQ(info.lan_ip, c.lan_ip) << c.what;
    auto j = web::to_json(info.available_ips[0]);
    // The first six characters show that ip is written first. With sorted keys interfaceName would
    // lead, since n comes before p.
    EXPECT_EQ(j.dump().substr(0, 6), "{\"ip\":") << c.what;
    EXPECT_TRUE(j.contains("interfaceName"));
  }
}

// The real listing in a network namespace of the test's own, with interfaces
// named as a laptop's would be.
TEST(WebServer, SystemAddressesInANetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for unshare -n";
  // Dummy interfaces where the kernel has them, else a veth pair.
  const std::string links =
      "{ { ip link add wlan0 type dummy && ip link add tailscale0 type dummy; } 2>/dev/null || "
      "ip link add wlan0 type veth peer name tailscale0; } && "
      "ip addr add 192.168.7.9/24 dev wlan0 && ip link set wlan0 up && "
      "ip addr add 100.88.1.2/32 dev tailscale0 && ip link set tailscale0 up && ip link set lo up";
  testing_support::ScratchDir d("web-netns");
  auto out = d / "addrs";
  // The listing runs in a copy of this test program that entered the namespace.
  auto cmd = "unshare -n sh -c '" + links + " && ip -4 -o addr show | while read n name rest; do echo \"KERNEL $name\"; done && " +
             "\"$0\" --gtest_filter=WebServer.PrintSystemAddresses' /proc/" + std::to_string(::getpid()) + "/exe > " +
             out.string() + " 2>&1";
  // This process waits in system(), so its /proc entry stays valid and the shell can run the same
  // program again through $0. The link commands are joined with &&, so if one is refused the exit
  // code is not zero and the test is skipped.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "unshare -n with test interfaces was refused here: " << testing_support::read_file(out);
  auto text = testing_support::read_file(out);
  std::vector<std::string> kernel, listed;
  std::istringstream in(text);
  // Picks its own lines out of googletest's output. "KERNEL " has seven characters, and an ADDR
  // line ends in the interface name, which cannot contain a space on Linux.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("KERNEL ")) kernel.push_back(line.substr(7));
    if (line.starts_with("ADDR ")) listed.push_back(line.substr(line.rfind(' ') + 1));
  }
  // Compares the names in order, so the listing must follow the kernel's own sequence. The three
  // are lo, wlan0 and tailscale0.
  EXPECT_EQ(listed, kernel) << text;
  EXPECT_EQ(listed.size(), 3u) << text;
  EXPECT_NE(text.find("ADDR 192.168.7.9 wlan0"), std::string::npos) << text;
  EXPECT_NE(text.find("RANKED 100.88.1.2,192.168.7.9,127.0.0.1"), std::string::npos) << text;
}

// The helper the test above runs inside its namespace; elsewhere it only prints.
TEST(WebServer, PrintSystemAddresses) {
  // The format of these lines is read back by the test above, so the two must change together.
  // Nothing is asserted here, because the interfaces of an ordinary machine are not known.
  for (auto& a : web::system_addresses()) std::printf("ADDR %s %s\n", a.ip.c_str(), a.name.c_str());
  std::string ranked;
  for (auto& e : web::available_ips({})) ranked += (ranked.empty() ? "" : ",") + e.ip;
  std::printf("RANKED %s\n", ranked.c_str());
}

}  // namespace web_server_tests
