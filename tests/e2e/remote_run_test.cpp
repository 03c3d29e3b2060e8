// A chat in a remote WSL workspace end to end: the real application, a
// workspace row whose meta names a loopback sshd, the real ssh client through
// the test's wrapper, the scripted wsl.exe, and the scripted agent as the
// remote `agy`.
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_desk.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/remote_workspace.hpp"
#include "support/temp_home.hpp"

// Named: in a unity batch the names it takes in must not reach the files after it.
namespace remote_run_e2e {

using e2e::out;

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::ScratchDir;

std::vector<fs::path> markers(const fs::path& tmp) {
  std::vector<fs::path> found;
  for (auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("pallix-wsl-")) found.push_back(e.path());
  return found;
}

TEST(RemoteRun, AgyInAWslWorkspace) {
  testing_support::LoopbackSshd sshd;
  ASSERT_TRUE(sshd.running()) << sshd.error();
  ScratchDir home{"remote-desk"};
  testing_support::RemoteWorkspace workspace(sshd, home.path());
  ASSERT_EQ(workspace.error, "");
  const fs::path &ws = workspace.ws, &remote_ws = workspace.remote_ws, &tmp = workspace.tmp;
  const fs::path agy = sshd.peer_dir() / "agy";
  fs::create_symlink(testing_support::peer_program("agent_peer"), agy);
  {
    std::ofstream f(agy.string() + ".convo");
    f << out({{"type", "init"}, {"conversation_id", "conv-r"}}).dump() << "\n"
      << json{{"sleep", 300}}.dump() << "\n"
      << out({{"type", "step_update"}, {"step_update", {{"text_delta", "remote hi"}}}}).dump() << "\n"
      << out({{"type", "result"}, {"result", {{"status", "success"}, {"conversation_id", "conv-r"}}}}).dump() << "\n";
  }

  testing_support::DeskProcess desk(home.path(), workspace.desk_env());
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());

  auto provider = page->call("upsert_provider", {{"engine", "agy"}, {"id", "remote-p"},
                                                {"json", {{"name", "remote-p"}, {"env", {{"AGY_TOKEN", "it's s3cret"}}}}}});
  ASSERT_EQ(provider["ok"], true) << provider.dump();

  auto started = std::chrono::steady_clock::now();
  auto answer = page->call("send_message", {{"engine", "agy"}, {"workspacePath", ws.string()}, {"prompt", "hi"},
                                           {"promptContributions", json::array()}, {"runId", "remote-1"},
                                           {"providerId", "remote-p"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["payload"], (json{{"runId", "remote-1"}, {"sessionId", nullptr}}));
  // The marker lives with the run.
  auto live = markers(tmp);
  ASSERT_EQ(live.size(), 1u);
  const std::regex marker_name("pallix-wsl-([0-9a-f]{32})\\.marker");
  std::smatch m;
  auto marker_file = live[0].filename().string();
  ASSERT_TRUE(std::regex_match(marker_file, m, marker_name)) << marker_file;
  const std::string id = m[1];

  std::vector<json> events;
  bool first = true;
  for (bool done = false; !done;) {
    auto frame = page->read(30);
    if (frame["type"] != "event" || frame["name"] != "engine://event") continue;
    for (auto& e : frame["payload"]) {
      if (e["runId"] != "remote-1") continue;
      if (first) {
        fmt::print(stderr, "[remote run] send_message to first event: {} ms\n",
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        first = false;
      }
      events.push_back(e);
      if (e["kind"] == "done" || e["kind"] == "error") done = true;
    }
  }
  std::vector<std::string> kinds;
  for (auto& e : events) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"launch", "session", "delta", "done"})) << json(events).dump();

  // ssh named the script by the run's id; the agent ran in the remote folder
  // with the provider's variable; nothing of the run is left on either side.
  auto log = testing_support::read_file(sshd.home() / "wsl.log");
  EXPECT_NE(log.find("-d Ubuntu 22.04 -- bash /tmp/pallix-wsl-" + id + ".sh"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists("/tmp/pallix-wsl-" + id + ".sh"));
  std::ifstream rec(agy.string() + ".record");
  std::string line;
  ASSERT_TRUE(std::getline(rec, line));
  auto record = json::parse(line);
  EXPECT_EQ(record["cwd"], fs::canonical(remote_ws).string());
  EXPECT_EQ(record["env"]["AGY_TOKEN"], "it's s3cret");
  EXPECT_EQ(record["args"].back(), "hi");
  for (int i = 0; i < 500 && !markers(tmp).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(markers(tmp).empty());

  // A session engine cannot run there.
  auto dsh = page->call("send_message", {{"engine", "dsh"}, {"workspacePath", ws.string()}, {"prompt", "hi"},
                                        {"promptContributions", json::array()}});
  EXPECT_EQ(dsh["ok"], false);
  EXPECT_EQ(dsh["error"], "引擎 dsh 不支持远程工作区(WSL)") << dsh.dump();

  // Kimi there is a per-turn run, not a refusal: the launcher finds no remote
  // `kimi` and the run ends with the launcher's exit 62.
  auto kimi = page->call("send_message", {{"engine", "kimi"}, {"workspacePath", ws.string()}, {"prompt", "hi"},
                                         {"promptContributions", json::array()}, {"runId", "remote-kimi"}});
  ASSERT_EQ(kimi["ok"], true) << kimi.dump();
  json last;
  while (last.is_null()) {
    auto frame = page->read(30);
    if (frame["type"] != "event" || frame["name"] != "engine://event") continue;
    for (auto& e : frame["payload"])
      if (e["runId"] == "remote-kimi" && (e["kind"] == "done" || e["kind"] == "error")) last = e;
  }
  EXPECT_EQ(last["kind"], "error") << last.dump();
  EXPECT_NE(last["data"].dump().find("exit code: 62"), std::string::npos) << last.dump();
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

}  // namespace remote_run_e2e
