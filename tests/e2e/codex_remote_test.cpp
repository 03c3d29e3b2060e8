// Codex in a remote WSL workspace end to end: the real application, a
// workspace whose meta names a loopback sshd, the scripted wsl.exe, and the
// scripted peer as the remote `codex`, which answers `exec --help` and plays
// `codex exec --json` turns.
#include <signal.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/remote_workspace.hpp"
#include "support/run_events.hpp"
#include "support/scripted_agent.hpp"
#include "support/temp_home.hpp"
#include "support/peers.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::ScratchDir;

// The full help text must keep both `--json` and `resume`, because the two old-CLI cases below
// drop one or both and expect a refusal.
const std::string kHelp =
    "Run Codex non-interactively\n\nUsage: codex exec [OPTIONS] [PROMPT] [COMMAND]\n\nCommands:\n"
    "  resume  Resume a previous session by id\n\nOptions:\n      --json\n          Print events to stdout as JSONL\n";

// One script step that prints the event as a single line. The `unless_arg` keeps it out of the
// `--help` probe, which runs the same script.
json codex_out(const json& event) { return {{"out", event.dump()}, {"unless_arg", "--help"}}; }

// Member order matters: `codex` is built from `sshd`, so `sshd` has to be declared first.
// Destruction runs in reverse, so the page goes before the desk process, and both go before the
// workspace, home directory and sshd they were set up on.
struct RemoteCodex {
  testing_support::LoopbackSshd sshd;
  ScratchDir home{"codex-remote"};
  std::optional<testing_support::RemoteWorkspace> workspace;
  fs::path codex = sshd.peer_dir() / "codex";
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::unique_ptr<testing_support::BridgePage> page;

  // Returns false at the first step that fails. It uses EXPECT because the fatal ASSERT macros
  // cannot be used in a function that returns a value.
  bool start() {
    if (!sshd.running()) return false;
    workspace.emplace(sshd, home.path());
    EXPECT_EQ(workspace->error, "");
    if (!workspace->error.empty()) return false;
    // The link must exist before a send can start a remote `codex`. `script` puts its `.convo` and
    // `.record` files beside this link path.
    fs::create_symlink(testing_support::peer_program("agent_peer"), codex);
    desk = std::make_unique<testing_support::DeskProcess>(home.path(), workspace->desk_env());
    auto info = desk->wait_ready();
    EXPECT_TRUE(info) << desk->stderr_text();
    if (!info) return false;
    page = testing_support::main_window_page(info->port, info->token);
    return page->open();
  }

  // The fake's script for the next starts; its record starts afresh.
  void script(const std::string& help, const std::vector<json>& turn) {
    std::ofstream f(codex.string() + ".convo", std::ios::trunc);
    // A `--help` start prints the help and exits 0 here, so it never reaches the standard input
    // step or the turn below.
    f << json{{"out", help}, {"if_arg", "--help"}}.dump() << "\n" << json{{"exit", 0}, {"if_arg", "--help"}}.dump() << "\n";
    f << json{{"stdin", "all"}, {"unless_arg", "--help"}}.dump() << "\n";
    for (auto& step : turn) f << step.dump() << "\n";
    // Removing a record that does not exist yet is no error, so the first call needs no special
    // case.
    fs::remove(codex.string() + ".record");
  }

  // The starts of the fake since the last script: arguments, then standard input.
  std::vector<json> records() { return testing_support::peer_records(codex); }

  // Takes its arguments by value to fill them in. A caller's prompt is kept, while engine,
  // workspace path and contributions are overwritten.
  json send(json args) {
    args["engine"] = "codex";
    args["workspacePath"] = workspace->ws.string();
    if (!args.contains("prompt")) args["prompt"] = "hi";
    args["promptContributions"] = json::array();
    return page->call("send_message", args);
  }

  std::vector<json> events_of(const std::string& run_id) { return testing_support::run_events(*page, run_id); }
};

using testing_support::event_kinds;

}  // namespace

TEST(CodexRemote, ExecTurnsThroughSendMessage) {
  RemoteCodex r;
  if (!r.sshd.running()) ORVANE_SKIP_WITHOUT_PEER() << "no loopback sshd: " << r.sshd.error();
  ASSERT_TRUE(r.start());
  // Longer than the 120 characters expected in the event's `text`, so the checks below can tell
  // the shortened text from the whole command in `args`.
  const std::string command(300, 'l');

  // A new auto session: the help probe, then the exec turn and its records.
  r.script(kHelp, {codex_out({{"type", "thread.started"}, {"thread_id", "th-remote"}}),
                   codex_out({{"type", "item.completed"}, {"item", {{"id", "i0"}, {"type", "agent_message"}, {"text", "remote hi"}}}}),
                   codex_out({{"type", "item.completed"}, {"item", {{"id", "i1"}, {"type", "reasoning"}, {"text", "thinking it over"}}}}),
                   codex_out({{"type", "item.completed"}, {"item", {{"id", "i2"}, {"type", "command_execution"}, {"command", command}}}}),
                   codex_out({{"type", "error"}, {"message", "Reconnecting... 2/5 (stream disconnected)"}}),
                   codex_out({{"type", "error"}, {"message", "Reconnecting... 3/5"}}),
                   codex_out({{"type", "error"}, {"message", "Reconnecting... soon"}}),
                   codex_out({{"type", "turn.completed"}, {"usage", {{"input_tokens", 3}}}, {"info", {{"model_context_window", 9}}}})});
  auto answer = r.send({{"runId", "cx-1"}, {"permission", "auto"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = r.events_of("cx-1");
  // Eight scripted events give nine kinds, as `launch` has no scripted counterpart. An error with
  // a count such as 2/5 becomes `retry`; "soon" has no count and becomes `warn`.
  EXPECT_EQ(event_kinds(events), (std::vector<std::string>{"launch", "session", "message", "thinking", "message", "retry",
                                                     "retry", "warn", "done"}))
      << json(events).dump();
  for (auto& e : events) {
    if (e["kind"] == "session") {
      EXPECT_EQ(e["data"], "th-remote");
    }
    if (e["kind"] == "retry") {
      // The text in parentheses becomes the message, and without parentheses it is empty. Both
      // retries pass through this check, so it accepts either one.
      EXPECT_TRUE(e["data"] == (json{{"attempt", 2}, {"max", 5}, {"message", "stream disconnected"}}) ||
                                          e["data"] == (json{{"attempt", 3}, {"max", 5}, {"message", ""}}))
                                  << e.dump();
    }
    if (e["kind"] == "warn") {
      EXPECT_EQ(e["data"], "Reconnecting... soon");
    }
    if (e["kind"] == "done") {
      // The context window arrives under `info`, beside `usage` in the scripted event, and is
      // expected merged into the usage.
      EXPECT_EQ(e["data"]["usage"], (json{{"input_tokens", 3}, {"model_context_window", 9}}));
    }
  }
  EXPECT_EQ(events[4]["data"]["text"], std::string(120, 'l'));
  EXPECT_EQ(events[4]["data"]["args"], command);
  auto recs = r.records();
  // Three records: the probe's arguments, the turn's arguments and the turn's standard input. The
  // probe exits before reading input, so it adds only one.
  ASSERT_EQ(recs.size(), 3u) << json(recs).dump();
  EXPECT_EQ(recs[0]["args"], (json{"exec", "--help"}));
  // The final `-` stands where the prompt would go; the prompt itself arrives on standard input,
  // as record 2 shows.
  EXPECT_EQ(recs[1]["args"], (json{"exec", "--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"workspace-write\"", "-c",
                                   "model_reasoning_effort=\"high\"", "-"}));  // the default effort
  EXPECT_EQ(recs[1]["cwd"], fs::canonical(r.workspace->remote_ws).string());
  EXPECT_EQ(recs[2]["stdin"], "hi\n");

  // Manual mode, resumed, with an image path and a data URL (left out).
  r.script(kHelp, {codex_out({{"type", "turn.failed"}, {"error", "quota exceeded"}})});
  answer = r.send({{"runId", "cx-2"}, {"permission", "manual"}, {"sessionId", "th-remote"}, {"model", "gpt-5"},
                   {"imagePaths", {"shot.png", "data:image/png;base64,iVBORw0KGgo="}}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["payload"]["sessionId"], "th-remote");
  events = r.events_of("cx-2");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "error");
  EXPECT_EQ(events.back()["data"], "quota exceeded");
  recs = r.records();
  ASSERT_GE(recs.size(), 2u);
  // The relative image name is expected joined to the workspace path, and manual permission maps
  // to the read-only sandbox.
  EXPECT_EQ(recs[1]["args"], (json{"exec", "resume", "--json", "th-remote", "--skip-git-repo-check", "-c",
                                   "sandbox_mode=\"read-only\"", "-m", "gpt-5", "-c", "model_reasoning_effort=\"high\"", "-i", (r.workspace->ws / "shot.png").string(), "-"}));

  // Bypass, and a failure without any text.
  r.script(kHelp, {codex_out({{"type", "turn.failed"}})});
  answer = r.send({{"runId", "cx-3"}, {"permission", "bypass"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  events = r.events_of("cx-3");
  EXPECT_EQ(events.back()["data"], "codex turn failed");
  // Index 3 follows `exec`, `--json` and `--skip-git-repo-check`, the place where the auto turn
  // had its first `-c`.
  EXPECT_EQ(r.records()[1]["args"][3], "--dangerously-bypass-approvals-and-sandbox");

  // An old CLI: no --json in the help, or no resume when resuming. Nothing runs.
  const std::string old_text =
      "当前 codex CLI 版本过旧，不支持 codex exec --json 调用方式（v1.0.0 起本应用改用此方式调用 codex）。"
      "请升级后重试：npm i -g @openai/codex@latest";
  r.script("Usage: codex exec [OPTIONS] [PROMPT]\n", {});
  answer = r.send({{"runId", "cx-4"}});
  EXPECT_EQ(answer["error"], old_text) << answer.dump();
  // A single record means only the probe ran. The changed help takes effect at once, so an earlier
  // good probe is not reused.
  EXPECT_EQ(r.records().size(), 1u);
  // This help does offer `--json`; the session id in the send is what makes the absent `resume`
  // matter.
  r.script("Usage: codex exec [OPTIONS]\n      --json\n", {});
  answer = r.send({{"runId", "cx-5"}, {"sessionId", "th-remote"}});
  EXPECT_EQ(answer["error"], old_text) << answer.dump();
  EXPECT_EQ(r.records().size(), 1u);

  // Refused before anything starts.
  r.script(kHelp, {});
  struct Refusal {
    json args;
    std::string error;
  };
  const std::vector<Refusal> refusals{
      {{{"permission", "plan"}}, "Codex plan approval runs on the local app-server transport; the exec/WSL fallback cannot honor it"},
      {{{"computerUse", true}}, "操作电脑不支持远程工作区(WSL):注入的是本机驱动"},
      {{{"memoryBot", "bot-1"}}, "记忆工具不支持远程工作区(WSL):注入的是本机程序"},
  };
  // These sends share one script call, so the empty record checked at the end covers every
  // refusal, including the service tier one: not even the probe ran.
  for (auto& f : refusals) {
    answer = r.send(f.args);
    EXPECT_EQ(answer["error"], f.error) << answer.dump();
  }
  // The service tier comes from the settings file.
  testing_support::write_file(r.home / ".orvane-desk" / "settings.json", R"({"codexServiceTier":"Priority"})");
  // The desk is already running when the settings file is written, so this send has to pick up the
  // new tier without a restart.
  answer = r.send(json::object());
  EXPECT_EQ(answer["error"], "Invalid Codex service tier") << answer.dump();
  EXPECT_TRUE(r.records().empty());
  EXPECT_EQ(r.desk->stop(SIGTERM), 0);
}
