// Chats with Claude Code end to end: the real application, the bridge's channel,
// and as `claude` on the PATH of a fresh HOME either the scripted agent playing
// lines the real CLI printed (tests/fixtures/claude_cli) or the pinned CLI
// itself against the loopback fake of its model service.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <nlohmann/json.hpp>

#include "computer_use/mcp_server.hpp"
#include "computer_use/x_peers.hpp"
#include "e2e/engine_desk.hpp"
#include "memory/mcp_child.hpp"
#include "history/session_read.hpp"
#include "support/fake_model_api.hpp"
#include "support/peers.hpp"
#include "support/history_check.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using e2e::wait_gone;
using testing_support::ScratchDir;

json out_line(const std::string& line) { return {{"out", line}}; }

std::vector<std::string> stream_kinds_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (auto& e : events)
    if (e["stream"] == "engine://event") out.push_back(e["kind"]);
  return out;
}

// The first engine event of `kind`, or null.
json first_of(const std::vector<json>& events, const std::string& kind) {
  for (auto& e : events)
    if (e["stream"] == "engine://event" && e["kind"] == kind) return e;
  return nullptr;
}

// The thinking and the text a turn streamed, joined, and its tool messages.
struct Streamed {
  std::string thinking, text;
  std::vector<json> messages;
};
Streamed streamed(const std::vector<json>& events) {
  Streamed out;
  for (auto& e : events) {
    if (e["stream"] != "engine://event") continue;
    if (e["kind"] == "thinking") out.thinking += e["data"].get<std::string>();
    if (e["kind"] == "delta") out.text += e["data"].get<std::string>();
    if (e["kind"] == "message") out.messages.push_back(e["data"]);
  }
  return out;
}

class ClaudeDesk : public e2e::EngineDesk {
 protected:
  explicit ClaudeDesk(std::map<std::string, std::string> env = {}) : EngineDesk("claude", std::move(env)) {}
  std::vector<std::string> stdin_lines() {
    std::vector<std::string> out;
    for (auto& r : records())
      if (r.contains("stdin_line")) out.push_back(r["stdin_line"]);
    return out;
  }
  // The argument vectors of every start so far.
  std::vector<std::vector<std::string>> starts() {
    std::vector<std::vector<std::string>> out;
    for (auto& r : records())
      if (r.contains("args")) out.push_back(r["args"]);
    return out;
  }
  // Waits for the run's first engine event of `kind`; the events before it are kept in `seen`.
  json wait_kind(const std::string& run_id, const std::string& kind, std::vector<json>& seen) {
    for (;;) {
      seen.push_back(page->next_run_event(run_id));
      if (seen.back()["stream"] == "engine://event" && seen.back()["kind"] == kind) return seen.back();
    }
  }
};

// The desktop's reply that refuses a tool permission.
std::string denial_line(const std::string& request_id, const std::string& tool) {
  ordered_json inner = {{"behavior", "deny"},
                        {"message", "This client cannot show tool-permission prompts; the " + tool +
                                        " call was denied. Work around it, or tell the user what you would have run "
                                        "so they can approve it another way."}};
  ordered_json response = {{"subtype", "success"}, {"request_id", request_id}, {"response", inner}};
  return ordered_json{{"type", "control_response"}, {"response", response}}.dump();
}

}  // namespace

TEST_F(ClaudeDesk, TurnEventsTheImageMessageAndTheResumedTurn) {
  // A 1x1 PNG in the workspace, attached by its workspace-relative name.
  const std::string png = util::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==").value();
  testing_support::write_file(ws / "dot.png", png);
  std::vector<json> steps = {{{"await", {{"type", "user"}}}}};
  for (auto& line : e2e::claude_cli_lines("tool_turn")) steps.push_back(out_line(line));
  steps.push_back({{"stdin_lines", "rest"}});
  conversation(steps);

  auto answer = send({{"runId", "claude-1"}, {"prompt", "What is in the picture?"}, {"imagePaths", {"dot.png"}}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = page->run_events("claude-1");
  const std::string session = json::parse(e2e::claude_cli_lines("tool_turn")[0])["session_id"];

  // The first line on standard input, byte for byte: the image block first.
  auto lines = stdin_lines();
  ASSERT_EQ(lines.size(), 1u) << json(lines).dump();
  EXPECT_EQ(lines[0], R"({"type":"user","message":{"role":"user","content":[{"type":"image","source":{"type":"base64",)"
                      R"("media_type":"image/png","data":")" + util::base64_encode(png) +
                          R"("}},{"type":"text","text":"What is in the picture?"}]}})");

  // The run's events in order: the session, thinking, text, the tool call with
  // its completed input and then its result, and done with the usage.
  std::vector<std::string> wanted;
  for (auto& k : stream_kinds_of(events))
    if (k == "session" || k == "thinking" || k == "delta" || k == "message" || k == "done") wanted.push_back(k);
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  EXPECT_EQ(wanted, (std::vector<std::string>{"session", "thinking", "delta", "message", "delta", "done"}))
      << json(events).dump();
  EXPECT_EQ(first_of(events, "session")["data"], session);
  auto [thinking, text, messages] = streamed(events);
  EXPECT_EQ(thinking, "The user wants the file read.");
  EXPECT_EQ(text, "Reading the file now.It says hello.");
  ASSERT_EQ(messages.size(), 3u) << json(messages).dump();
  EXPECT_EQ(messages[0]["role"], "tool");
  EXPECT_EQ(messages[0]["text"], "Read");
  EXPECT_FALSE(messages[0].contains("patch"));
  json read_input;
  for (auto& line : e2e::claude_cli_lines("tool_turn"))
    if (auto l = json::parse(line); l["type"] == "assistant" && l["message"]["content"][0]["type"] == "tool_use")
      read_input = l["message"]["content"][0]["input"];
  EXPECT_EQ(messages[1]["args"], read_input);
  EXPECT_EQ(messages[1]["patch"], true);
  EXPECT_EQ(messages[2]["result"], "1\thello\n2\t");
  EXPECT_EQ(messages[2]["patch"], true);
  auto done = events.back();
  ASSERT_EQ(done["kind"], "done");
  EXPECT_EQ(done["sessionId"], session);
  EXPECT_EQ(done["data"]["usage"]["input_tokens"], 2550);
  EXPECT_EQ(done["data"]["usage"]["output_tokens"], 92);
  EXPECT_EQ(done["data"]["usage"]["model_context_window"], 1000000);
  const long first_pid = records()[0]["pid"];
  EXPECT_TRUE(wait_gone(first_pid));  // standard input closed at done: the turn's process ends

  // The session's next message: a new process resuming the reported session.
  conversation({{{"await", {{"type", "user"}}}}, out_line(e2e::claude_cli_lines("api_retry").back()), {{"stdin_lines", "rest"}}});
  auto next = send({{"runId", "claude-2"}, {"sessionId", session}, {"prompt", "And now?"}});
  ASSERT_EQ(next["ok"], true) << next.dump();
  auto second = page->run_events("claude-2");
  EXPECT_EQ(second.back()["kind"], "done") << json(second).dump();
  auto all = starts();
  ASSERT_EQ(all.size(), 2u);
  const std::vector<std::string> tail(all[1].end() - 2, all[1].end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--resume", session}));
  EXPECT_NE(records().back().value("pid", 0L), first_pid);
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

TEST_F(ClaudeDesk, ControlRequestsThroughTheBridge) {
  // Bash's permission request as the CLI printed it; then a question, a second
  // question that the agent withdraws, and an interrupt request.
  auto bash = e2e::claude_cli_lines("bash_denied");
  std::string bash_request, ask_request;
  for (auto& l : bash)
    if (json::parse(l)["type"] == "control_request") bash_request = l;
  for (auto& l : e2e::claude_cli_lines("ask_question"))
    if (json::parse(l)["type"] == "control_request") ask_request = l;
  const std::string bash_id = json::parse(bash_request)["request_id"];
  const std::string ask_id = json::parse(ask_request)["request_id"];
  auto withdrawn = json::parse(ask_request);
  withdrawn["request_id"] = "q-withdrawn";
  const std::string session = json::parse(bash[0])["session_id"];
  conversation({{{"await", {{"type", "user"}}}},
                out_line(bash[0]),
                out_line(bash_request),
                {{"await", {{"type", "control_response"}}}},
                out_line(R"({"type":"control_request","request_id":"r-int","request":{"subtype":"interrupt"}})"),
                out_line(ask_request),
                {{"await", {{"type", "control_response"}, {"response", {{"request_id", ask_id}}}}}},
                out_line(withdrawn.dump()),
                out_line(R"({"type":"control_cancel_request","request_id":"q-withdrawn"})"),
                out_line(bash.back()),
                {{"stdin_lines", "rest"}}});

  // A build that fails (an attachment that is not there) starts nothing.
  auto refused = send({{"runId", "claude-ctl"}, {"imagePaths", {"gone.png"}}});
  EXPECT_EQ(refused["error"], "stat image " + (ws / "gone.png").string() + ": No such file or directory");
  ASSERT_TRUE(records().empty());

  ASSERT_EQ(send({{"runId", "claude-ctl"}})["ok"], true);
  std::vector<json> seen;
  auto question = wait_kind("claude-ctl", "question", seen);
  EXPECT_EQ(question["sessionId"], session);
  // Bash got exactly the denial; the interrupt request and the question nothing yet.
  auto lines = stdin_lines();
  ASSERT_EQ(lines.size(), 2u) << json(lines).dump();
  EXPECT_EQ(lines[1], denial_line(bash_id, "Bash"));

  auto answered = page->call("answer_question", {{"sessionId", session},
                                                  {"requestId", ask_id},
                                                  {"answers", {{"Which package manager?", "pnpm"}}}});
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  auto settled = wait_kind("claude-ctl", "question_settled", seen);
  auto rest = page->run_events("claude-ctl");
  EXPECT_EQ(rest.back()["kind"], "done") << json(rest).dump();

  lines = stdin_lines();
  ASSERT_EQ(lines.size(), 3u) << json(lines).dump();
  auto reply = ordered_json::parse(lines[2]);
  auto input = ordered_json::parse(ask_request)["request"]["input"];
  input["answers"] = {{"Which package manager?", "pnpm"}};
  EXPECT_EQ(reply, (ordered_json{{"type", "control_response"},
                                 {"response", {{"subtype", "success"},
                                               {"request_id", ask_id},
                                               {"response", {{"behavior", "allow"}, {"updatedInput", input}}}}}}))
      << lines[2];
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

TEST_F(ClaudeDesk, InterruptEndsTheTreeAndTheMemoryConfigurationIsPrivate) {
  const auto tool_turn = e2e::claude_cli_lines("tool_turn");
  conversation({{{"grandchild", 60000}},
                {{"await", {{"type", "user"}}}},
                out_line(tool_turn[0]),
                out_line(tool_turn[2]),
                out_line(tool_turn[5]),
                {{"sleep", 60000}}});
  // Launch preparation trims the bot's id; the entry passes it on as it gets it.
  ASSERT_EQ(send({{"runId", "claude-int"}, {"memoryBot", " bot-7 "}})["ok"], true);
  std::vector<json> seen;
  wait_kind("claude-int", "thinking", seen);

  // During the turn: the configuration is a private file named after
  // --mcp-config, and no argument carries its text.
  auto recs = records();
  ASSERT_GE(recs.size(), 3u);
  const std::vector<std::string> args = recs[0]["args"];
  auto at = std::find(args.begin(), args.end(), "--mcp-config");
  ASSERT_NE(at, args.end());
  const fs::path config = *(at + 1);
  EXPECT_EQ(config.parent_path(), desk.app_home() / "claude-staging");
  for (auto& a : args) EXPECT_EQ(a.find("mcpServers"), std::string::npos) << a;
  ASSERT_TRUE(recs[1].contains("mcp_config")) << recs[1].dump();
  EXPECT_EQ(recs[1]["mode"], "600");
  const std::string desk_exe = fs::canonical(ORVANE_DESK_EXE).string();
  EXPECT_EQ(recs[1]["mcp_config"].get<std::string>(),
            ordered_json({{"mcpServers",
                           {{"pallix-memory", {{"command", desk_exe}, {"args", {"--memory-mcp", "--bot-id", "bot-7"}}}}}}})
                .dump());
  auto allowed = std::find(args.begin(), args.end(), "mcp__pallix-memory");
  EXPECT_NE(allowed, args.end());
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Interrupted mid-turn: the agent and its grandchild are gone, done without usage.
  auto stopped = page->call("interrupt_session", {{"sessionId", "claude-int"}});
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  auto rest = page->run_events("claude-int");
  auto done = rest.back();
  ASSERT_EQ(done["kind"], "done") << json(rest).dump();
  EXPECT_EQ(done["data"]["usage"], nullptr) << done.dump();
  EXPECT_TRUE(wait_gone(recs[0]["pid"].get<long>()));
  EXPECT_TRUE(wait_gone(recs[2]["grandchild"].get<long>()));
  EXPECT_FALSE(fs::exists(config));
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

namespace {

// The real CLI against the fake service: the thinking, text, tool call and
// closing text that capture.py's tool turn has.
json real_cli_scenario(const fs::path& ws) {
  return {{"replies",
           {{{"needs_tools", true},
             {"blocks", {{{"thinking", "The user wants the file read."}, {"pieces", 2}},
                         {{"text", "Reading the file now."}, {"pieces", 3}},
                         {{"tool_use", {{"name", "Read"}, {"input", {{"file_path", (ws / "a.txt").string()}}}}},
                          {"pieces", 3}}}},
             {"usage", {{"input_tokens", 1200}, {"output_tokens", 80}}}},
            {{"needs_tools", true},
             {"blocks", {{{"text", "It says hello."}, {"pieces", 2}}}},
             {"usage", {{"input_tokens", 1350}, {"output_tokens", 12}}}},
            {{"needs_tools", true}, {"match", "And the second line?"},
             {"blocks", {{{"text", "There is none."}}}},
             {"usage", {{"input_tokens", 1500}, {"output_tokens", 4}}}}}}};
}

class RealClaudeDesk : public ClaudeDesk {
 protected:
  RealClaudeDesk() : ClaudeDesk(env()) {}
  static std::map<std::string, std::string> env() {
    static ScratchDir ws_dir("real-claude-ws");
    api = std::make_unique<testing_support::FakeModelApi>(real_cli_scenario(ws_dir.path()));
    workspace = ws_dir.path();
    return testing_support::claude_cli_env(*api);
  }
  static void TearDownTestSuite() { api.reset(); }
  static inline std::unique_ptr<testing_support::FakeModelApi> api;
  static inline fs::path workspace;
};

}  // namespace

TEST_F(RealClaudeDesk, SendMessageRunsThePinnedCli) {
  auto cli = testing_support::pinned_cli("claude");
  if (!cli) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("claude");
  if (auto why = testing_support::pinned_cli_refused_by_desk()) ORVANE_SKIP_WITHOUT_PEER() << *why;
  agent.relink(*cli);
  testing_support::write_file(workspace / "a.txt", "hello\n");

  auto answer = page->call("send_message", {{"engine", "claude"}, {"workspacePath", workspace.string()},
                                            {"prompt", "Read a.txt and tell me what it says."},
                                            {"promptContributions", json::array()}, {"runId", "real-1"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = page->run_events("real-1");
  auto done = events.back();
  ASSERT_EQ(done["kind"], "done") << json(events).dump() << desk.stderr_text();
  const std::string session = first_of(events, "session")["data"];
  EXPECT_FALSE(session.empty());
  auto [thinking, text, messages] = streamed(events);
  EXPECT_EQ(thinking, "The user wants the file read.");
  EXPECT_EQ(text, "Reading the file now.It says hello.");
  ASSERT_EQ(messages.size(), 3u) << json(messages).dump();
  EXPECT_EQ(messages[1]["args"], (json{{"file_path", (workspace / "a.txt").string()}}));
  EXPECT_NE(messages[2]["result"].dump().find("hello"), std::string::npos) << messages[2].dump();
  EXPECT_EQ(done["data"]["usage"]["input_tokens"], 2550);
  EXPECT_GT(done["data"]["usage"]["model_context_window"].get<long>(), 0);
  // The prompt reached the model service.
  auto requests = api->model_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[0]["body"]["messages"].dump().find("Read a.txt and tell me what it says."), std::string::npos);

  // The next message resumes the session: the service sees the first exchange again.
  auto next = page->call("send_message", {{"engine", "claude"}, {"workspacePath", workspace.string()},
                                          {"prompt", "And the second line?"}, {"sessionId", session},
                                          {"promptContributions", json::array()}, {"runId", "real-2"}});
  ASSERT_EQ(next["ok"], true) << next.dump();
  auto second = page->run_events("real-2");
  ASSERT_EQ(second.back()["kind"], "done") << json(second).dump();
  EXPECT_EQ(second.back()["sessionId"], session);
  requests = api->model_requests();
  auto last = requests.back()["body"]["messages"].dump();
  EXPECT_NE(last.find("Read a.txt and tell me what it says."), std::string::npos);
  EXPECT_NE(last.find("And the second line?"), std::string::npos);
  testing_support::expect_history_shows(*page, "claude", workspace.string(), session, "It says hello.", "hello");
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

TEST_F(RealClaudeDesk, SentTurnReadsBackFromItsTranscript) {
  auto cli = testing_support::pinned_cli("claude");
  if (!cli) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("claude");
  if (auto why = testing_support::pinned_cli_refused_by_desk()) ORVANE_SKIP_WITHOUT_PEER() << *why;
  agent.relink(*cli);
  testing_support::write_file(workspace / "a.txt", "hello\n");
  const std::string prompt = "Read a.txt and tell me what it says.";
  auto answer = page->call("send_message", {{"engine", "claude"}, {"workspacePath", workspace.string()},
                                            {"prompt", prompt}, {"promptContributions", json::array()},
                                            {"runId", "read-back"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = page->run_events("read-back");
  ASSERT_EQ(events.back()["kind"], "done") << json(events).dump() << desk.stderr_text();
  const std::string session = first_of(events, "session")["data"];

  // The CLI keeps the session under the desktop's HOME, named by its id.
  fs::path transcript;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(home / ".claude" / "projects", ec))
    if (e.path().filename() == session + ".jsonl") transcript = e.path();
  ASSERT_FALSE(transcript.empty()) << "no transcript for " << session;
  auto read = history::read_session("claude", transcript, {});
  ASSERT_TRUE(read) << read.error();
  bool user = false, reply = false, tool = false;
  for (auto& m : *read) {
    if (m.role == "user" && m.text.find(prompt) != std::string::npos) user = true;
    if (m.role == "assistant" && m.text == "It says hello.") reply = true;
    if (m.role == "tool" && m.text == "Read" && m.args == ordered_json{{"file_path", (workspace / "a.txt").string()}} &&
        m.result && m.result->dump().find("hello") != std::string::npos)
      tool = true;
  }
  EXPECT_TRUE(user && reply && tool) << ordered_json(*read).dump(2);
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

namespace {

// The model asks the memory server, which the desktop put into the CLI's MCP
// configuration for the run's bot, to add an entry; then it answers.
json memory_turn_scenario() {
  return {{"replies",
           {{{"needs_tools", true},
             {"match", "Remember that I drink green tea."},
             {"blocks",
              {{{"tool_use",
                 {{"name", "mcp__pallix-memory__memory"},
                  {"id", "toolu_memory_1"},
                  {"input", {{"action", "add"}, {"target", "memory"}, {"content", "drinks green tea"}}}}}}}},
             {"usage", {{"input_tokens", 900}, {"output_tokens", 30}}}},
            {{"needs_tools", true},
             {"match", "toolu_memory_1"},
             {"blocks", {{{"text", "Noted."}}}},
             {"usage", {{"input_tokens", 950}, {"output_tokens", 3}}}}}}};
}

class RealClaudeMemoryDesk : public ClaudeDesk {
 protected:
  RealClaudeMemoryDesk() : ClaudeDesk(env()) {}
  static std::map<std::string, std::string> env() {
    api = std::make_unique<testing_support::FakeModelApi>(memory_turn_scenario());
    return testing_support::claude_cli_env(*api);
  }
  static void TearDownTestSuite() { api.reset(); }
  static inline std::unique_ptr<testing_support::FakeModelApi> api;
};

}  // namespace

TEST_F(RealClaudeMemoryDesk, TheMemoryToolOfTheRunsBotWritesItsMemory) {
  auto cli = testing_support::pinned_cli("claude");
  if (!cli) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("claude");
  if (auto why = testing_support::pinned_cli_refused_by_desk()) ORVANE_SKIP_WITHOUT_PEER() << *why;
  agent.relink(*cli);
  const auto bot = page->call("bot_create", {{"input", {{"name", "Keeper"}}}});
  ASSERT_EQ(bot["ok"], true) << bot.dump();
  const std::string bot_id = bot["payload"]["id"];

  auto answer = send({{"runId", "memory-1"}, {"prompt", "Remember that I drink green tea."}, {"memoryBot", bot_id}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = page->run_events("memory-1");
  ASSERT_EQ(events.back()["kind"], "done") << json(events).dump() << desk.stderr_text();
  auto [thinking, text, messages] = streamed(events);
  EXPECT_EQ(text, "Noted.");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["text"], "mcp__pallix-memory__memory");
  EXPECT_EQ(messages.back()["result"].dump(), R"([{"text":"{\"success\":true,\"usage\":\"18/2200\"}","type":"text"}])")
      << json(messages).dump();

  testing_support::ScratchDir scratch("claude-memory-sql");
  EXPECT_EQ(testing_support::sqlite_script(desk.app_home() / "app.db",
                                           "SELECT target, bot_id, content, source FROM memory_entries;",
                                           scratch.path()),
            "memory|" + bot_id + "|drinks green tea|agent\n");
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

// Computer use end to end under Xvfb with two monitors: a Claude Code run
// asked for computer use, the server entry it hands its agent, and the cursor
// overlay record that the server moves through the desktop's control channel,
// read back through the bridge's window queries.
namespace cu_run_e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// RIGHT (1280x720 at 2560,0) is primary; LEFT is 2560x1440 at the origin.
constexpr int kRightLeft = 2560;

// The model service of the pinned CLI: the main loop asks for one call of the
// computer-use tool `tool`, and the request that carries its result (by
// `call_id`) gets the closing text.
json one_tool_scenario(const std::string& tool, const json& input, const std::string& call_id, const std::string& closing) {
  const json usage = {{"input_tokens", 100}, {"output_tokens", 10}};
  const std::string name = "mcp__pallix-computer__" + tool;
  return {{"replies",
           {{{"needs_tools", true},
             {"match", name},
             {"blocks", {{{"tool_use", {{"name", name}, {"input", input}, {"id", call_id}}}}}},
             {"usage", usage}},
            {{"needs_tools", true}, {"match", call_id}, {"blocks", {{{"text", closing}}}}, {"usage", usage}}}}};
}

json click_scenario() { return one_tool_scenario("left_click", {{"x", 200}, {"y", 100}}, "toolu_cu_click", "Clicked."); }

class ComputerUseDesk : public e2e::EngineDesk {
 protected:
  ComputerUseDesk() : EngineDesk("claude", env()) {}
  // The display exists, with its monitors, before the desktop starts: the
  // main window is placed when it is created.
  static std::map<std::string, std::string> env() {
    if (!xvfb && cu_test::have_program("Xvfb") && cu_test::have_program("xrandr")) {
      xvfb = std::make_unique<testing_support::Xvfb>("3840x1440x24");
      if (!xvfb->display().empty()) {
        cu_test::set_two_monitors(xvfb->display(), true);
        api = std::make_unique<testing_support::FakeModelApi>(click_scenario());
      }
    }
    std::map<std::string, std::string> out;
    if (api) out = testing_support::claude_cli_env(*api);
    // The CLI would otherwise hold MCP tools back behind its tool search and
    // offer their names only; with it off, every request carries the schemas.
    out["ENABLE_TOOL_SEARCH"] = "false";
    out["DISPLAY"] = xvfb ? xvfb->display() : "";
    return out;
  }
  static void TearDownTestSuite() {
    api.reset();
    xvfb.reset();
  }
  void SetUp() override {
    CU_REQUIRE_PROGRAMS("Xvfb", "xrandr");
    ASSERT_TRUE(xvfb && !xvfb->display().empty() && api);
    EngineDesk::SetUp();
    recorder = std::make_unique<cu_test::Recorder>(xvfb->display(), std::vector<std::string>{});
    ASSERT_TRUE(recorder->wait_ready());
  }

  // The overlay record as the window queries show it: "x,y visible|hidden", or the error.
  std::string cursor() {
    const json label = {{"label", "cu-cursor"}};
    auto position = page->call("plugin:window|outer_position", label);
    if (position["ok"] != true) return e2e::error_of(position);
    auto visible = page->call("plugin:window|is_visible", label);
    return std::to_string(position["payload"]["x"].get<int>()) + "," + std::to_string(position["payload"]["y"].get<int>()) +
           (visible["payload"] == true ? " visible" : " hidden");
  }
  // Polls the record until it reads `want` (5 s at most); what it read last.
  std::string cursor_becomes(const std::string& want) {
    std::string seen;
    for (int i = 0; i < 200 && (seen = cursor()) != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return seen;
  }
  // The press events the recording client saw (10 s at most for the first).
  std::vector<json> presses() {
    return cu_test::only(recorder->wait([](auto& e) { return !cu_test::only(e, "press").empty(); }), "press");
  }

  static inline std::unique_ptr<testing_support::Xvfb> xvfb;
  static inline std::unique_ptr<testing_support::FakeModelApi> api;
  std::unique_ptr<cu_test::Recorder> recorder;
};

TEST_F(ComputerUseDesk, TheRunsServerEntryMovesTheOverlayAndLeavesTheWorkspaceAlone) {
  // Created without a position, the main window is centred on the primary
  // monitor: its 1400x900 content overhangs RIGHT by 60 and 90 on each side.
  auto main_position = page->call("plugin:window|outer_position", json::object());
  EXPECT_EQ(main_position["payload"].dump(), R"({"x":2500,"y":-90})") << main_position.dump();
  EXPECT_EQ(page->call("plugin:window|monitor_from_point", {{"x", 100}, {"y", 100}})["payload"]["name"], "LEFT");

  conversation({{{"await", {{"type", "user"}}}},
                e2e::out(json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "ok"},
                              {"session_id", "cu-session"}}),
                {{"stdin_lines", "rest"}}});
  auto answer = send({{"runId", "cu-1"}, {"computerUse", true}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = run_events("cu-1");
  ASSERT_FALSE(events.empty());

  // The entry travels in the run's own configuration file, never in the workspace.
  json entry;
  for (auto& r : records())
    if (r.contains("mcp_config")) entry = json::parse(r["mcp_config"].get<std::string>())["mcpServers"]["pallix-computer"];
  ASSERT_TRUE(entry.is_object()) << json(records()).dump();
  EXPECT_EQ(entry["command"], fs::canonical(ORVANE_DESK_EXE).string());
  EXPECT_EQ(entry["args"], json::array({"--computer-use-mcp"}));
  ASSERT_TRUE(entry["env"].contains("PALLIX_CU_CONTROL") && entry["env"].contains("PALLIX_CU_TOKEN")) << entry.dump();
  EXPECT_TRUE(fs::is_empty(ws)) << "the workspace gained files";
  EXPECT_EQ(cursor(), "window not found");

  // The program the agent would start, with what the entry gives it.
  std::map<std::string, std::string> server_env = {{"DISPLAY", xvfb->display()}};
  for (auto& [k, v] : entry["env"].items()) server_env[k] = v.get<std::string>();
  memory_mcp_test::MemoryServerChild server(home.path(), entry["args"].get<std::vector<std::string>>(), server_env,
                                            entry["command"].get<std::string>());
  server.initialize();
  auto clicked = server.request("tools/call", {{"name", "left_click"}, {"arguments", {{"x", 100}, {"y", 50}}}});
  EXPECT_EQ(clicked["result"]["content"][0]["text"], "Left click \u00d71 done.") << clicked.dump().substr(0, 300);
  auto pressed = presses();
  ASSERT_FALSE(pressed.empty());
  EXPECT_EQ(pressed[0]["x"], kRightLeft + 100);
  EXPECT_EQ(pressed[0]["y"], 50);
  // The record's corner sits so that the pointer tip is at the click.
  EXPECT_EQ(cursor_becomes(std::to_string(kRightLeft + 100 - 22) + ",33 visible"),
            std::to_string(kRightLeft + 100 - 22) + ",33 visible");
  // The session's end hides it where it stands.
  EXPECT_EQ(server.finish(), 0);
  EXPECT_EQ(cursor_becomes(std::to_string(kRightLeft + 78) + ",33 hidden"), std::to_string(kRightLeft + 78) + ",33 hidden");
  EXPECT_TRUE(fs::is_empty(ws));
}

// The same road with the real agent: the desktop starts the pinned CLI with
// its entry, the CLI starts this program, and the model's click lands.
TEST_F(ComputerUseDesk, ThePinnedCliClicksThroughTheServer) {
  auto cli = testing_support::pinned_cli("claude");
  if (!cli) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("claude");
  if (auto why = testing_support::pinned_cli_refused_by_desk()) ORVANE_SKIP_WITHOUT_PEER() << *why;
  agent.relink(*cli);
  auto answer = send({{"runId", "cu-real"}, {"computerUse", true}, {"prompt", "Click the button."}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = run_events("cu-real");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "done") << json(events).dump() << desk.stderr_text();

  auto pressed = presses();
  ASSERT_FALSE(pressed.empty()) << desk.stderr_text();
  EXPECT_EQ(pressed[0]["x"], kRightLeft + 200);
  EXPECT_EQ(pressed[0]["y"], 100);
  // The record stands at the click. Whether it is hidden yet depends on how the
  // server ended: a server killed with the run's process tree posts nothing,
  // and the overlay's silence watchdog hides it later.
  auto at = cursor_becomes(std::to_string(kRightLeft + 178) + ",83 hidden");
  EXPECT_EQ(at.substr(0, at.find(' ')), std::to_string(kRightLeft + 178) + ",83") << at;
  EXPECT_TRUE(fs::is_empty(ws));

  // The model saw the sixteen tools with our schemas, then the click's result with its image.
  json offered, result;
  for (auto& r : api->model_requests()) {
    auto& body = r["body"];
    if (offered.is_null() && body.contains("tools"))
      for (auto& t : body["tools"])
        if (t.value("name", "").starts_with("mcp__pallix-computer__")) offered[t["name"].get<std::string>()] = t;
    if (result.is_null() && r["body"].dump().find("toolu_cu_click") != std::string::npos && body.contains("messages"))
      for (auto& m : body["messages"])
        if (m["content"].is_array())
          for (auto& block : m["content"])
            if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == "toolu_cu_click") result = block;
  }
  auto ours = computer_use::mcp::tool_list();
  std::string names;
  for (auto& r : api->model_requests())
    for (auto& t : r["body"].value("tools", json::array())) names += t.value("name", "?") + " ";
  ASSERT_EQ(offered.size(), ours.size()) << names;
  for (auto& tool : ours) {
    auto& seen = offered["mcp__pallix-computer__" + tool["name"].get<std::string>()];
    EXPECT_EQ(seen["input_schema"], json::parse(tool["inputSchema"].dump())) << tool["name"];
  }
  ASSERT_TRUE(result.is_object()) << "no request carried the click's result";
  // Our three items in order; the CLI puts notes of its own between and after them.
  std::vector<std::string> ours_seen;
  for (auto& item : result["content"]) {
    if (item["type"] == "image" && item["source"]["media_type"] == "image/jpeg") ours_seen.push_back("jpeg");
    if (item["type"] == "text" && (item["text"] == "Left click \u00d71 done." ||
                                   item["text"] == "Screen after the action (1280\u00d7720 px)."))
      ours_seen.push_back(item["text"]);
  }
  EXPECT_EQ(ours_seen, (std::vector<std::string>{"Left click \u00d71 done.", "jpeg",
                                                 "Screen after the action (1280\u00d7720 px)."}))
      << result.dump().substr(0, 500);
}

json screenshot_scenario() { return one_tool_scenario("screenshot", json::object(), "toolu_cu_shot", "Seen."); }

// The commonest display, one monitor of 1920x1080: the pinned CLI's
// screenshot reaches the model as a 1568x882 JPEG with our description.
class ComputerUseDesk1080 : public e2e::EngineDesk {
 protected:
  ComputerUseDesk1080() : EngineDesk("claude", env()) {}
  static std::map<std::string, std::string> env() {
    if (!xvfb && cu_test::have_program("Xvfb")) {
      xvfb = std::make_unique<testing_support::Xvfb>("1920x1080x24");
      if (!xvfb->display().empty()) api = std::make_unique<testing_support::FakeModelApi>(screenshot_scenario());
    }
    std::map<std::string, std::string> out;
    if (api) out = testing_support::claude_cli_env(*api);
    out["ENABLE_TOOL_SEARCH"] = "false";
    out["DISPLAY"] = xvfb ? xvfb->display() : "";
    return out;
  }
  static void TearDownTestSuite() {
    api.reset();
    xvfb.reset();
  }
  void SetUp() override {
    CU_REQUIRE_PROGRAMS("Xvfb");
    ASSERT_TRUE(xvfb && !xvfb->display().empty() && api);
    EngineDesk::SetUp();
  }
  static inline std::unique_ptr<testing_support::Xvfb> xvfb;
  static inline std::unique_ptr<testing_support::FakeModelApi> api;
};

TEST_F(ComputerUseDesk1080, ThePinnedCliSendsTheScreenshotToTheModel) {
  auto cli = testing_support::pinned_cli("claude");
  if (!cli) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("claude");
  if (auto why = testing_support::pinned_cli_refused_by_desk()) ORVANE_SKIP_WITHOUT_PEER() << *why;
  agent.relink(*cli);
  cu_test::Recorder painted(xvfb->display(), {"0,0,960,1080,ff0000", "960,0,960,1080,0000ff"});
  ASSERT_TRUE(painted.wait_ready());
  auto answer = send({{"runId", "cu-1080"}, {"computerUse", true}, {"prompt", "Look at the screen."}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = run_events("cu-1080");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "done") << json(events).dump() << desk.stderr_text();

  json result;
  for (auto& r : api->model_requests()) {
    auto& body = r["body"];
    if (!result.is_null() || body.dump().find("toolu_cu_shot") == std::string::npos || !body.contains("messages"))
      continue;
    for (auto& m : body["messages"])
      if (m["content"].is_array())
        for (auto& block : m["content"])
          if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == "toolu_cu_shot") result = block;
  }
  ASSERT_TRUE(result.is_object()) << "no request carried the screenshot's result" << desk.stderr_text();
  std::string image, text;
  for (auto& item : result["content"]) {
    if (item["type"] == "image" && item["source"]["media_type"] == "image/jpeg") image = item["source"].value("data", "");
    if (item["type"] == "text" && item["text"].get<std::string>().starts_with("Screenshot of display")) text = item["text"];
  }
  EXPECT_EQ(text, "Screenshot of display 'screen' (1568\u00d7882 px image; 1920\u00d71080 physical px, scale 1).")
      << result.dump().substr(0, 500);
  ASSERT_FALSE(image.empty()) << result.dump().substr(0, 500);
  auto bytes = util::base64_decode(image);
  ASSERT_TRUE(bytes);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  std::vector<unsigned char> rgb;
  auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
  ASSERT_EQ(tjDecompressHeader3(tj, data, bytes->size(), &w, &h, &sub, &cs), 0);
  EXPECT_EQ(w, 1568);
  EXPECT_EQ(h, 882);
  rgb.resize(std::size_t(w) * h * 3);
  ASSERT_EQ(tjDecompress2(tj, data, bytes->size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  // What the model sees is the screen: red on the left, blue on the right.
  auto at = [&](int x, int y) { return std::array<int, 3>{rgb[(y * w + x) * 3], rgb[(y * w + x) * 3 + 1], rgb[(y * w + x) * 3 + 2]}; };
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(at(392, 441)[c], (std::array{255, 0, 0})[c], 16);
    EXPECT_NEAR(at(1176, 441)[c], (std::array{0, 0, 255})[c], 16);
  }
}

}  // namespace cu_run_e2e
