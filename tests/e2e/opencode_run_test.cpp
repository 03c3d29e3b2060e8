// A chat with OpenCode through the real application: the scripted server set
// as `opencodeBin`, the bridge's channel, then SIGTERM to the application.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::BridgePage;
using testing_support::DeskProcess;
using testing_support::ScratchDir;

bool process_gone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Every process whose process group is `pgid`.
std::vector<long> group_members(long pgid) {
  std::vector<long> out;
  for (auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != "Z") out.push_back(std::stol(name));
  }
  return out;
}

ScratchDir& with_settings(ScratchDir& home, const json& settings) {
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
  BridgePage page(info->port, "localhost:" + std::to_string(info->port), "/ipc?label=main&token=" + info->token);
  ASSERT_TRUE(page.open());
  auto answer = page.call("send_message", {{"engine", "opencode"}, {"workspacePath", (home / "ws").string()},
                                           {"prompt", "hello"}, {"runId", "oc-desk"}, {"model", "p/m"},
                                           {"promptContributions", json::array()}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  std::vector<std::string> kinds;
  std::string text;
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
  for (auto& f : page.events) ended = ended || take(f);
  while (!ended) ended = take(page.read(30));
  EXPECT_EQ(kinds.back(), "done") << json(kinds).dump();
  EXPECT_EQ(text, "Hello");

  long server = 0;
  int port = 0;
  {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (std::sscanf(line.c_str(), "spawn pid=%ld port=%d", &server, &port) == 2) break;
  }
  if (server == 0) GTEST_SKIP() << "a server of this account on the default port was adopted; nothing was started";
  // The server runs in a process group of its own (its kill-on-close group).
  auto pgid = ::getpgid(static_cast<pid_t>(server));
  ASSERT_GT(pgid, 0);
  EXPECT_EQ(desk.stop(SIGTERM), 0);
  for (int i = 0; i < 300 && !group_members(pgid).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(group_members(pgid).empty());
  EXPECT_TRUE(process_gone(server));
}
