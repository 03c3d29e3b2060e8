// The application's end on SIGTERM while work that waits runs: the real
// orvane-desk with its web access server, a relay client connected to the
// Worker in the real runtime, one retrying against a closed port, unattended
// relay started at launch, a plugin's program that sleeps, and engine turns
// whose agents stay mid-turn. Each time the process ends at once with status
// 0 and no sanitizer report, leaves no process behind, and its web access port
// takes no connection any more.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "relay/runtime_host.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/loopback_port.hpp"
#include "support/peers.hpp"
#include "support/scripted_agent.hpp"
#include "support/temp_home.hpp"

namespace exit_desk_tests {

namespace fs = std::filesystem;
using nlohmann::json;

// What "at once" is here; the sanitizers' leak check at the end takes its own time.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kExitLimit{3000};
#else
constexpr std::chrono::milliseconds kExitLimit{1000};
#endif

// Every process below `root` (its children, theirs, ...), from /proc.
std::vector<long> descendants_of(long root) {
  std::map<long, long> parent;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends mid-read fails the read (ESRCH) rather than ending it.
    std::string stat = testing_support::read_proc_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    long ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2) parent[std::stol(name)] = ppid;
  }
  std::vector<long> out;
  for (auto [pid, ppid] : parent) {
    for (long up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0)
      if (up == root) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

bool port_refuses(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(std::uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// A direct /ws session with the access token, open across the end.
class RemoteSession {
 public:
  RemoteSession(int port, const std::string& token) {
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws?token=" + token);
    boost::beast::flat_buffer hello;
    ws_.read(hello);
    greeted = boost::beast::buffers_to_string(hello.data()).find("\"hello\"") != std::string::npos;
  }
  // True once the server's side is gone (end of stream or a reset); the
  // events it sent before are read past. False when it still holds after 5 s.
  bool ended() {
    timeval limit{5, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (;;) {
      boost::beast::flat_buffer b;
      boost::beast::error_code ec;
      ws_.read(b, ec);
      if (ec) return ec != boost::asio::error::would_block && ec != boost::asio::error::try_again;
    }
  }
  bool greeted = false;

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

// The names of the process's threads, from /proc.
std::vector<std::string> thread_names(long pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    auto name = testing_support::read_proc_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(name);
  }
  return out;
}

struct DeskExit : ::testing::Test {
  testing_support::ScratchDir scratch{"desk-exit"};
  fs::path home;
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::unique_ptr<testing_support::BridgePage> page;

  void SetUp() override { home = fs::canonical(scratch.path()); }
  void launch(std::map<std::string, std::string> env = {}) {
    desk = std::make_unique<testing_support::DeskProcess>(home, std::move(env));
    auto info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
  }
  json payload(const std::string& cmd, json args = json::object()) {
    auto reply = page->call(cmd, std::move(args));
    EXPECT_TRUE(reply.value("ok", false)) << cmd << ": " << reply.dump();
    return reply.value("payload", json());
  }
  template <class F>
  bool within(std::chrono::milliseconds limit, F ready) {
    for (auto end = std::chrono::steady_clock::now() + limit; !ready();) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // A turn of `engine` in the folder "ws", with the web access server running.
  void start_turn(json args) {
    fs::create_directories(home / "ws");
    payload("web_access_start");
    args.update({{"workspacePath", (home / "ws").string()}, {"prompt", "hello"},
                 {"promptContributions", json::array()}});
    payload("send_message", std::move(args));
  }
  // One thread of each name, as a stack dump shows them.
  void expect_threads(const std::vector<std::string>& names) {
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] {
      auto shown = thread_names(desk->pid());
      return std::ranges::all_of(names, [&](const std::string& n) { return std::ranges::count(shown, n) == 1; });
    })) << ::testing::PrintToString(thread_names(desk->pid()));
  }
  // SIGTERM with the web access server running and a /ws session open.
  void end_at_once(const std::string& what) {
    auto web = payload("web_access_status");
    ASSERT_TRUE(web.is_object()) << what;
    int port = web.value("port", 0);
    RemoteSession session(port, web.value("token", ""));
    ASSERT_TRUE(session.greeted) << what;
    auto children = descendants_of(desk->pid());
    page.reset();
    auto sent = std::chrono::steady_clock::now();
    int status = desk->stop(SIGTERM, std::chrono::seconds(60));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::printf("[exit] %s: %lld ms\n", what.c_str(), static_cast<long long>(took.count()));
    EXPECT_EQ(status, 0) << what << "\n" << desk->stderr_text();
    // A thread left running over what the exit freed, or never joined, is a
    // report of the sanitizers' build here.
    EXPECT_EQ(desk->stderr_text().find("Sanitizer"), std::string::npos) << what << "\n" << desk->stderr_text();
    EXPECT_LE(took, kExitLimit) << what;
    for (long pid : children) EXPECT_TRUE(testing_support::process_gone(pid)) << what << ": process " << pid << " is left";
    EXPECT_TRUE(port_refuses(port)) << what;
    EXPECT_TRUE(session.ended()) << what;
  }
};

TEST_F(DeskExit, SigtermWithTheRelayConnectedToTheRuntime) {
  if (!platform::process::find_program("node")) ORVANE_SKIP_WITHOUT_PEER() << "node is not on PATH";
  if (!fs::exists(relay_testing::runtime_modules() + "/miniflare/package.json"))
    ORVANE_SKIP_WITHOUT_PEER() << "miniflare is not installed (scripts/install-deps.sh --npm)";
  relay_testing::RuntimeHost host;
  ASSERT_GT(host.port, 0) << host.failure();
  launch();
  payload("web_relay_start", {{"url", host.base()}, {"key", relay_testing::kRuntimeKey}});
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return payload("web_relay_status").value("connected", false); }));
  end_at_once("relay connected");
}

TEST_F(DeskExit, SigtermWhileTheRelayRetriesAClosedPort) {
  launch();
  payload("web_relay_start", {{"url", "http://127.0.0.1:" + std::to_string(testing_support::closed_port())}, {"key", "K"}});
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
    auto error = payload("web_relay_status")["error"];
    return error.is_string() && error.get<std::string>().find("第 1 次重试") != std::string::npos;
  }));
  end_at_once("relay retrying");
}

// The first SIGTERM after a launch that starts the relay by itself.
TEST_F(DeskExit, SigtermWithUnattendedRelayOn) {
  testing_support::write_file(home / ".orvane-desk" / "settings.json",
                              json{{"webRelayUnattended", true},
                                   {"webRelayUrl", "http://127.0.0.1:" + std::to_string(testing_support::closed_port())},
                                   {"webRelayKey", "K"}}
                                  .dump());
  launch();
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return payload("web_relay_status").is_object(); }));
  end_at_once("unattended relay");
  // The exit leaves the switch as it was: the next launch starts the relay again.
  auto settings = json::parse(testing_support::read_file(home / ".orvane-desk" / "settings.json"));
  EXPECT_EQ(settings.value("webRelayUnattended", false), true);
}

TEST_F(DeskExit, SigtermWhileAPluginProgramSleeps) {
  fs::create_directories(home / ".orvane-desk");
  auto bin = home / ".local" / "bin";
  fs::create_directories(bin);
  testing_support::write_file(bin / "slow", "#!/bin/sh\nsleep 30 & echo $! > \"$1\"; wait\n");
  fs::permissions(bin / "slow", fs::perms::owner_all);
  launch();
  json plugins{{"demo.exec", {{"version", "1.0.0"}, {"enabled", true}, {"source", "local"},
                              {"permissions", {"exec:slow"}}, {"quarantined", false}, {"lastError", nullptr},
                              {"installedAt", 1}}}};
  testing_support::write_file(desk->app_home() / "plugins.json", json{{"plugins", plugins}}.dump());
  payload("web_access_start");
  auto pidfile = home / "sleep.pid";
  page->invoke(7, "plugin_exec_run",
               {{"pluginId", "demo.exec"}, {"bin", "slow"}, {"args", {pidfile.string()}}, {"timeoutMs", 60000}});
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
    return fs::exists(pidfile) && !testing_support::read_file(pidfile).empty();
  }));
  long sleeper = std::stol(testing_support::read_file(pidfile));
  end_at_once("plugin program running");
  EXPECT_TRUE(testing_support::process_gone(sleeper));
}

// An OpenCode turn whose event stream says nothing: the turn waits on it and
// its reader on a chunk that never comes. The exit ends both and joins them
// (the sanitizers' build reports a thread left reading what the exit freed).
TEST_F(DeskExit, SigtermMidTurnEndsTheTurnsThreads) {
  auto log = home / "opencode.log";
  fs::create_directories(home / ".orvane-desk");
  testing_support::write_file(home / ".orvane-desk" / "settings.json",
                              json{{"opencodeBin", testing_support::peer_program("fake_opencode").string()}}.dump());
  launch({{"FAKE_OPENCODE_LOG", log.string()}, {"FAKE_OPENCODE_MODE", "ok"}, {"FAKE_OPENCODE_EVENTS", "silent"}});
  start_turn({{"engine", "opencode"}, {"runId", "oc-exit"}, {"model", "p/m"}});
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
    return testing_support::read_file(log).find("/prompt_async") != std::string::npos;
  })) << desk->stderr_text();
  expect_threads({"opencode-turn", "opencode-events"});
  end_at_once("engine turn running");
}

// A turn of the run core: a scripted agent that has read its prompt and waits
// for more on its standard input, while the turn's readers wait on its output.
TEST_F(DeskExit, SigtermMidRunCoreTurnEndsItsReaders) {
  testing_support::ScriptedAgent agent(home / ".local" / "bin" / "claude");
  agent.conversation({{{"await", {{"type", "user"}}}}, {{"stdin_lines", "rest"}}});
  launch();
  start_turn({{"engine", "claude"}, {"runId", "claude-exit"}});
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
    auto records = agent.records();
    return std::ranges::any_of(records, [](const json& r) { return r.contains("stdin_line"); });
  })) << desk->stderr_text();
  expect_threads({"run-reader", "stderr-tail"});
  end_at_once("run core turn running");
}

}  // namespace exit_desk_tests
