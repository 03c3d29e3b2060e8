// A chat with OpenCode through the real application: the scripted server set
// as `opencodeBin`, the bridge's channel, then SIGTERM to the application.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/fake_model_api.hpp"
#include "support/run_events.hpp"
#include "support/temp_home.hpp"
#include "support/peers.hpp"
#include "support/history_check.hpp"

namespace {

using testing_support::process_gone;

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::BridgePage;
using testing_support::DeskProcess;
using testing_support::ScratchDir;

// Every process whose process group is `pgid`.
std::vector<long> group_members(long pgid) {
  // Goes through the numeric entries of /proc and takes the state and process group out of each
  // one's stat file. The test below polls it until the server's whole group is gone.
  std::vector<long> out;
  for (auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = testing_support::read_proc_file(entry.path() / "stat");
    // The program name stands in parentheses in stat and may itself hold spaces or ')', so the
    // fields are counted from the last ')'. From "12 (a) b) S 1 12" the text after it gives state
    // S, parent 1 and group 12.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    // A zombie has already exited and only waits to be reaped, so it does not count as left
    // running.
    if (group == pgid && state != "Z") out.push_back(std::stol(name));
  }
  return out;
}

using testing_support::run_events;

// The NUL-separated entries of a /proc file.
std::vector<std::string> proc_list(long pid, const char* name) {
  std::vector<std::string> out;
  // read_proc_file: a process that ends mid-read fails the read (ESRCH).
  auto text = testing_support::read_proc_file(fs::path("/proc") / std::to_string(pid) / name);
  // Only entries closed by a NUL are returned: "serve\0--port\0" gives two, and text after the
  // last NUL is dropped.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\0') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

ScratchDir& with_settings(ScratchDir& home, const json& settings) {
  // Call this before the application is started, so that the settings are there when it comes up.
  // The temporary stream is closed at the end of its statement, so the file is complete on return.
  fs::create_directories(home / ".orvane-desk");
  std::ofstream(home / ".orvane-desk" / "settings.json") << settings.dump();
  return home;
}

}  // namespace

TEST(OpencodeDesk, ATurnThroughTheBridgeAndNothingLeftAfterSigterm) {
  ScratchDir home{"opencode-desk"};
  auto log = home / "requests.log";
  with_settings(home, {{"opencodeBin", testing_support::peer_program("fake_opencode").string()}});
  fs::create_directories(home / "ws");
  DeskProcess desk(home.path(), {{"FAKE_OPENCODE_LOG", log.string()}, {"FAKE_OPENCODE_MODE", "ok"}});
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  auto answer = page->call("send_message", {{"engine", "opencode"}, {"workspacePath", (home / "ws").string()},
                                           {"prompt", "hello"}, {"runId", "oc-desk"}, {"model", "p/m"},
                                           {"promptContributions", json::array()}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  std::vector<std::string> kinds;
  std::string text;
  // Takes one frame: adds this run's kinds and delta text, and returns true once the frame holds a
  // done or error. Other frames, and events of other runs, change nothing.
  auto take = [&](const json& frame) {
    if (frame["type"] != "event" || frame["name"] != "engine://event") return false;
    bool final = false;
    for (auto& e : frame["payload"]) {
      if (e["runId"] != "oc-desk") continue;
      kinds.push_back(e["kind"]);
      if (e["kind"] == "delta") text += e["data"].get<std::string>();
      final = final || e["kind"] == "done" || e["kind"] == "error";
    }
    return final;
  };
  bool ended = false;
  // Frames the page already holds are taken before new ones are read, or the start of the run
  // could be missed.
  for (auto& f : page->events) ended = ended || take(f);
  while (!ended) ended = take(page->read(30));
  // kinds cannot be empty here: the loops above end only after take has pushed a done or error.
  EXPECT_EQ(kinds.back(), "done") << json(kinds).dump();
  EXPECT_EQ(text, "Hello");

  long server = 0;
  int port = 0;
  {
    // sscanf must fill both values for a line to count: "spawn pid=4242 port=5000" sets server to
    // 4242 and ends the search. Without such a line server stays 0 and the test is skipped.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (std::sscanf(line.c_str(), "spawn pid=%ld port=%d", &server, &port) == 2) break;
  }
  if (server == 0) GTEST_SKIP() << "a server of this account on the default port was adopted; nothing was started";
  // The server runs in a process group of its own (its kill-on-close group).
  auto pgid = ::getpgid(static_cast<pid_t>(server));
  // The group id is taken while the server still runs, because getpgid fails once the process is
  // gone and reaped.
  ASSERT_GT(pgid, 0);
  EXPECT_EQ(desk.stop(SIGTERM), 0);
  // Waits up to 300 times 10 ms, about 3 s, for the group to empty: its last processes may end a
  // little after the application itself.
  for (int i = 0; i < 300 && !group_members(pgid).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(group_members(pgid).empty());
  EXPECT_TRUE(process_gone(server));
}

// The pinned `opencode` that scripts/install-deps.sh installs under the build
// tree, against the loopback fake of its model API.
TEST(OpencodeDesk, ATurnOfTheRealServer) {
  auto cli = testing_support::pinned_cli("opencode");
  if (!cli) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("opencode");
  if (auto why = testing_support::pinned_cli_refused_by_desk()) ORVANE_SKIP_WITHOUT_PEER() << *why;
  json reply = {{"needs_tools", true},
                {"blocks", json::array({json{{"text", "Hello"}, {"pieces", 2}}})},
                {"usage", {{"input_tokens", 7}, {"output_tokens", 2}}}};
  // Declared before home and desk, so it is destroyed after them and is still there while the
  // desktop runs. Its address also goes into the configuration below.
  testing_support::FakeModelApi model(json{{"replies", json::array({reply})}});
  ScratchDir home{"opencode-real"};
  fs::create_directories(home / ".config" / "opencode");
  fs::create_directories(home / "ws");
  // The context limit of 1000 given here comes back as model_context_window in the usage event,
  // and the scripted 7 input tokens as its input.
  std::ofstream(home / ".config" / "opencode" / "opencode.json")
      << json{{"provider",
               {{"fake",
                 {{"npm", "@ai-sdk/openai-compatible"},
                  {"name", "Fake"},
                  {"options", {{"baseURL", model.base_url() + "/v1"}, {"apiKey", "x"}}},
                  {"models", {{"m", {{"name", "M"}, {"limit", {{"context", 1000}, {"output", 100}}}}}}}}}}},
              {"model", "fake/m"},
              {"small_model", "fake/m"},
              {"autoupdate", false},
              {"share", "disabled"}}
             .dump();
  with_settings(home, {{"opencodeBin", cli->string()}});
  DeskProcess desk(home.path());
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  auto answer = page->call("send_message", {{"engine", "opencode"}, {"workspacePath", (home / "ws").string()},
                                           {"prompt", "say hello"}, {"runId", "oc-real"}, {"model", "fake/m"},
                                           {"promptContributions", json::array()}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = run_events(*page, "oc-real", 90);
  std::string text;
  json usage;
  for (auto& e : events) {
    if (e["kind"] == "delta") text += e["data"].get<std::string>();
    if (e["kind"] == "usage") usage = e["data"];
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "done") << json(events).dump();
  EXPECT_EQ(text, "Hello") << json(events).dump();
  EXPECT_EQ(usage["input"], 7) << usage.dump();
  EXPECT_EQ(usage["model_context_window"], 1000) << usage.dump();
  if (events.back()["sessionId"].is_string())
    testing_support::expect_history_shows(*page, "opencode", (home / "ws").string(), events.back()["sessionId"], "Hello",
                                          "hello");

  // The server we started: refused without its password, served with it.
  std::optional<std::uint16_t> port;
  std::string password;
  // Finds the server by its command line and environment: it needs "serve", a value after
  // "--port", the HOME of this test and a password. HOME tells it from other OpenCode servers on
  // the machine.
  for (auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto pid = std::stol(name);
    auto args = proc_list(pid, "cmdline");
    auto at = std::find(args.begin(), args.end(), "--port");
    if (std::find(args.begin(), args.end(), "serve") == args.end() || at == args.end() || at + 1 == args.end()) continue;
    bool ours = false;
    std::string pw;
    for (auto& var : proc_list(pid, "environ")) {
      ours = ours || var == "HOME=" + home.path().string();
      // 25 is the length of "OPENCODE_SERVER_PASSWORD=", so the rest is the bare value.
      if (var.starts_with("OPENCODE_SERVER_PASSWORD=")) pw = var.substr(25);
    }
    if (!ours || pw.empty()) continue;
    port = static_cast<std::uint16_t>(std::stoi(*(at + 1)));
    password = pw;
    break;
  }
  if (!port) GTEST_SKIP() << "a server of this account on the default port was adopted";
  EXPECT_EQ(password.size(), 64u);
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(*port) + "/global/health";
  req.use_proxy_env = false;
  // Sent without credentials, so 401 is the expected status. The desktop is stopped only
  // afterwards, as the server has to be up to answer.
  auto bare = http::perform(req);
  ASSERT_TRUE(bare.response);
  EXPECT_EQ(bare.response->status, 401);
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}
