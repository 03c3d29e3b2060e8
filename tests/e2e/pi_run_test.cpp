// oh-my-pi and pi in RPC mode through the real application: the scripted
// agent set as `ompBin` / `piBin`, its standard input recorded, a dialog
// answered through `answer_question`.
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_desk.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/fake_model_api.hpp"
#include "support/temp_home.hpp"
#include "support/peers.hpp"
#include "util/base64.hpp"

// Named: in a unity batch the names it takes in must not reach the files after it.
namespace pi_run_e2e {

using e2e::out;

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::BridgePage;
using testing_support::DeskProcess;
using testing_support::ScratchDir;

// Gives each test a fresh home, one scripted agent under the names omp and pi, and a running
// desktop with an open page. A test writes the agent's script with conversation, starts a run with
// send, follows it with run_events, and reads what the agent was given with records. The script
// has to be in place before send, since the agent is started for the run.
class PiDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws);
    fs::create_directories(bin);
    // Both names lead to the same program; what it plays depends on the script file alone, so a
    // test writes the script for the engine it is about to start.
    fs::create_symlink(testing_support::peer_program("agent_peer"), bin / "omp");
    fs::create_symlink(testing_support::peer_program("agent_peer"), bin / "pi");
    fs::create_directories(home / ".orvane-desk");
    // The settings point at the two links and must be written before the desktop is started below.
    std::ofstream(home / ".orvane-desk" / "settings.json")
        << json{{"ompBin", (bin / "omp").string()}, {"piBin", (bin / "pi").string()}}.dump();
    // The peer's script and record paths are set once, in the desktop's environment, and reach the
    // agent from there. All runs of one test therefore share the same two files.
    desk = std::make_unique<DeskProcess>(home.path(), std::map<std::string, std::string>{
                                                          {"PI_CODING_AGENT_DIR", (home / "agent").string()},
                                                          {"ORVANE_PEER_CONVO", (home / "peer.convo").string()},
                                                          {"ORVANE_PEER_RECORD", (home / "peer.record").string()}});
    info = desk->wait_ready();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use info and
    // page without checking them again.
    ASSERT_TRUE(info) << desk->stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
  }
  // The executable may be resolved past the link, so the peer's files are named outright.
  void conversation(const std::string&, const std::vector<json>& steps) {
    // Each call replaces the script before it, one JSON step to a line. The first argument is not
    // used: it only shows the reader which agent is meant.
    std::ofstream f(home / "peer.convo", std::ios::trunc);
    for (auto& s : steps) f << s.dump() << "\n";
  }
  std::vector<json> records(const std::string&) {
    std::vector<json> got;
    // Gives the record file as it stands now, parsed line by line; a line that is not JSON throws
    // and fails the test. The engine name is ignored here too.
    std::ifstream f(home / "peer.record");
    for (std::string line; std::getline(f, line);) got.push_back(json::parse(line));
    return got;
  }
  json send(json extra) {
    // Keys in extra are added to these defaults or replace them. Engine and run id have no
    // default, so the caller has to give both.
    json args = {{"workspacePath", ws.string()}, {"prompt", "hi"}, {"promptContributions", json::array()}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return page->call("send_message", args);
  }
  // Events of the run until `until` says stop (by default its final event).
  std::vector<json> run_events(const std::string& run_id, std::function<bool(const json&)> until = {}) {
    if (!until) until = [](const json& e) { return e["kind"] == "done" || e["kind"] == "error"; };
    std::vector<json> got;
    // Keeps this run's events of one frame and tells whether until was met. Events that follow the
    // stopping one in the same frame are still kept, so they are not lost to the caller.
    auto take = [&](const json& frame) {
      if (frame["type"] != "event" || frame["name"] != "engine://event") return false;
      bool stop = false;
      for (auto& e : frame["payload"]) {
        if (e["runId"] != run_id) continue;
        got.push_back(e);
        stop = stop || until(e);
      }
      return stop;
    };
    bool stop = false;
    // take stands before stop in the expression, so it runs for every held frame even after the
    // end was seen. The other way round, the frames left over would be thrown away by the clear
    // below.
    for (auto& f : page->events) stop = take(f) || stop;
    // Cleared so that a second call for the same run goes on where this one ended. Events of other
    // runs in these frames go too, so runs are followed one after another.
    page->events.clear();
    while (!stop) stop = take(page->read(30));
    // Never empty: the loop ends only when until has accepted an event, and that event was added
    // first. The tests rely on this when they call back().
    return got;
  }
  // The order of the members matters: ws and bin are built from home, and since members are
  // destroyed in reverse, the page and the desktop are gone before the scratch directory.
  ScratchDir home{"pi-desk"};
  fs::path ws = home / "ws";
  fs::path bin = home / "bin";
  std::unique_ptr<DeskProcess> desk;
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<BridgePage> page;
};

std::vector<std::string> kinds_of(const std::vector<json>& events) {
  // Keeps the order and length of the events, so a position found in the kinds is also the
  // position of the event itself.
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(e["kind"]);
  return out;
}

TEST_F(PiDesk, AnOmpTurnWithADialog) {
  // One whole message, kept as text so that it can be cut into two chunks. Neither chunk is valid
  // JSON alone; only joined by index do they give the delta "Hel", which the later "lo" completes
  // to "Hello".
  const std::string hel = json{{"type", "message_update"}, {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "Hel"}}}}.dump();
  // Encodes n bytes of the message starting at from; with npos substr stops at the end, so the
  // pieces (0, 30) and (30, npos) cover it without gap or overlap.
  auto piece = [&](std::size_t from, std::size_t n) { return util::base64_encode(hel.substr(from, n)); };
  // The script pauses twice: for the prompt, and at the dialog until the answer comes in.
  // contextWindow is sent as the string "1000" on purpose, as the usage event is expected to hold
  // the number 1000.
  conversation("omp", {
      {{"await", {{"type", "prompt"}}}},
      out({{"type", "response"}, {"command", "get_state"}, {"success", true}, {"data", {{"sessionId", "omp-s1"}}}}),
      out({{"type", "thinking_level_changed"}, {"thinkingLevel", "high"}}),
      out({{"type", "message_start"}}),
      // The first delta arrives as two chunks, the second first.
      out({{"type", "rpc_chunk"}, {"chunkId", "c1"}, {"index", 1}, {"count", 2}, {"data", piece(30, std::string::npos)}}),
      out({{"type", "rpc_chunk"}, {"chunkId", "c1"}, {"index", 0}, {"count", 2}, {"data", piece(0, 30)}}),
      out({{"type", "message_update"}, {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "lo"}}}}),
      out({{"type", "tool_execution_start"}, {"toolName", "bash"}, {"intent", "list files"}, {"args", {{"command", "ls"}}}, {"toolCallId", "t1"}}),
      out({{"type", "tool_execution_end"}, {"toolName", "bash"}, {"result", {{"content", "a.txt"}}}, {"toolCallId", "t1"}}),
      out({{"type", "extension_ui_request"}, {"id", "ui-1"}, {"method", "select"}, {"title", "Pick"}, {"options", {"A", "B"}}}),
      {{"await", {{"type", "extension_ui_response"}}}},
      out({{"type", "message_end"}, {"message", {{"model", "m1"}, {"usage", {{"input", 5}, {"output", 2}, {"contextWindow", "1000"}}}}}}),
      out({{"type", "auto_retry_start"}, {"attempt", 1}, {"maxAttempts", 3}, {"errorMessage", "529"}}),
      out({{"type", "auto_compaction_start"}, {"reason", "threshold"}}),
      out({{"type", "auto_compaction_end"}}),
      out({{"type", "agent_end"}, {"messages", json::array()}}),
      out({{"type", "agent_settled"}}),
  });
  auto answer = send({{"engine", "omp"}, {"runId", "omp-1"}, {"effort", "high"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // Reading stops at the question because the agent now waits for its answer: the final event
  // cannot come before answer_question is called. An error ends the wait as well, so a failed run
  // shows up at once.
  auto first = run_events("omp-1", [](const json& e) { return e["kind"] == "question" || e["kind"] == "error"; });
  ASSERT_EQ(first.back()["kind"], "question") << json(first).dump();
  // The dialog is answered under the session id once the run has one, and under the run id until
  // then.
  auto key = first.back()["sessionId"].is_string() ? first.back()["sessionId"].get<std::string>() : std::string("omp-1");
  auto answered = page->call("answer_question", {{"sessionId", key}, {"requestId", "ui-1"}, {"answers", {{"Pick", "B"}}}});
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  // Goes on after the question; the two parts are joined so that the checks below see the run as a
  // whole.
  auto rest = run_events("omp-1");
  auto events = first;
  events.insert(events.end(), rest.begin(), rest.end());
  ASSERT_EQ(events.back()["kind"], "done") << json(events).dump();
  std::string text;
  json usage, tool;
  // The last usage event and the first message event are kept. The first message is the tool call,
  // whose text is made of the tool name and the intent, "bash · list files".
  for (auto& e : events) {
    if (e["kind"] == "delta") text += e["data"].get<std::string>();
    if (e["kind"] == "usage") usage = e["data"];
    if (e["kind"] == "message" && tool.is_null()) tool = e["data"];
  }
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(usage["model_context_window"], 1000) << usage.dump();
  EXPECT_EQ(tool["text"], "bash · list files") << tool.dump();
  // The agent sent its options as plain strings; the front end gets each as an object with a
  // label.
  EXPECT_EQ(first.back()["data"]["input"]["questions"][0]["options"], (json{{{"label", "A"}}, {{"label", "B"}}}))
      << first.back().dump();
  auto kinds = kinds_of(events);
  // Only their presence is checked, not their place or number.
  for (auto k : {"session", "retry", "compaction"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << k << " in " << json(kinds).dump();

  auto rec = records("omp");
  ASSERT_FALSE(rec.empty());
  auto args = rec[0]["args"];
  // Checked first because args[0] to args[3] are read below.
  ASSERT_GE(args.size(), 4u) << args.dump();
  EXPECT_EQ(args[0], "--mode");
  EXPECT_EQ(args[1], "rpc-ui");
  EXPECT_EQ(args[2], "--extension");
  // The test never put this file there, so its being found shows that the application wrote the
  // extension itself.
  EXPECT_EQ(args[3], (home / ".orvane-desk" / "pi-extensions" / "pallix-ask-bridge.ts").string());
  EXPECT_TRUE(fs::exists(args[3].get<std::string>()));
  std::vector<std::string> stdin_lines;
  for (auto& r : rec)
    if (r.contains("stdin_line")) stdin_lines.push_back(r["stdin_line"]);
  // Five lines in a fixed order: protocol, effort, state, prompt, then the answer to the dialog.
  // The whole strings are compared, so a change in the order of the keys fails as well.
  ASSERT_EQ(stdin_lines.size(), 5u) << json(stdin_lines).dump();
  EXPECT_EQ(stdin_lines[0], R"({"id":"pallix-negotiate","type":"negotiate_protocol","protocolVersion":2})");
  EXPECT_EQ(stdin_lines[1], R"({"id":"pallix-effort","type":"set_thinking_level","level":"high"})");
  EXPECT_EQ(stdin_lines[2], R"({"id":"pallix-state","type":"get_state"})");
  EXPECT_EQ(stdin_lines[3], R"({"id":"pallix-prompt","type":"prompt","message":"hi"})");
  // The answer was given under the title "Pick"; the agent gets only the chosen value, matched by
  // the id of its own request.
  EXPECT_EQ(stdin_lines[4], R"({"type":"extension_ui_response","id":"ui-1","value":"B"})");
}

TEST_F(PiDesk, AFailedPromptAndTheCompactReply) {
  // One agent reply and the end it must lead to. An empty text means that only the kind of the
  // final event is checked.
  struct Case {
    std::string label;
    json extra;
    std::vector<json> steps;
    std::string final_kind;
    std::string text;
  };
  // A reply with success false ends the run as an error whose text is a prefix plus the agent's
  // own words: "busy" gives "omp 任务下发失败:busy". A compact that succeeds ends it as done with no
  // further event from the agent.
  const std::vector<Case> cases = {
      {"a refused prompt", {},
       {{{"await", {{"type", "prompt"}}}},
        out({{"type", "response"}, {"command", "prompt"}, {"success", false}, {"error", "busy"}})},
       "error", "omp 任务下发失败:busy"},
      {"compact done", {{"nativeCompact", true}},
       {{{"await", {{"type", "compact"}}}}, out({{"type", "response"}, {"command", "compact"}, {"success", true}})},
       "done", ""},
      {"compact failed", {{"nativeCompact", true}},
       {{{"await", {{"type", "compact"}}}},
        out({{"type", "response"}, {"command", "compact"}, {"success", false}, {"error", "too short"}})},
       "error", "omp 压缩失败:too short"},
  };
  int n = 0;
  for (const auto& c : cases) {
    conversation("omp", c.steps);
    // Copied because the case is const. In the first case it is null, and the first assignment by
    // key turns it into an object.
    auto extra = c.extra;
    extra["engine"] = "omp";
    // A new id for each case, omp-f0, omp-f1 and omp-f2, keeps late events of one run out of the
    // next, as run_events filters by it.
    extra["runId"] = "omp-f" + std::to_string(n++);
    auto answer = send(extra);
    ASSERT_EQ(answer["ok"], true) << c.label << answer.dump();
    auto events = run_events(extra["runId"]);
    EXPECT_EQ(events.back()["kind"], c.final_kind) << c.label << json(events).dump();
    if (!c.text.empty()) {
      EXPECT_EQ(events.back()["data"], c.text) << c.label;
    }
  }
}

// For pi the run has to end at agent_end itself, with no agent_settled after it. The stopReason of
// the assistant message decides how: "stop" gives done, "error" gives an error that carries the
// errorMessage.
TEST_F(PiDesk, PiEndsItsTurnAtAgentEnd) {
  struct Case {
    std::string label;
    json agent_end;
    std::string final_kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a turn that ends well",
       {{"type", "agent_end"}, {"messages", {{{"role", "user"}}, {{"role", "assistant"}, {"stopReason", "stop"}}}}}, "done", ""},
      {"a failed model request",
       {{"type", "agent_end"},
        {"messages", {{{"role", "assistant"}, {"stopReason", "error"}, {"errorMessage", "401 Unauthorized"}}}}},
       "error", "401 Unauthorized"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // stdin stays open: without the mend the run would never end.
    conversation("pi", {{{"await", {{"type", "prompt"}}}},
                        out({{"type", "message_update"}, {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "ok"}}}}),
                        out(c.agent_end),
                        {{"stdin_lines", "rest"}}});
    auto run_id = "pi-" + std::to_string(n++);
    auto answer = send({{"engine", "pi"}, {"runId", run_id}});
    ASSERT_EQ(answer["ok"], true) << c.label << answer.dump();
    auto events = run_events(run_id);
    EXPECT_EQ(events.back()["kind"], c.final_kind) << c.label << json(events).dump();
    if (!c.text.empty()) {
      EXPECT_EQ(events.back()["data"], c.text) << c.label;
    }
  }
  auto rec = records("pi");
  // pi is started in mode "rpc", where the omp run above was given "rpc-ui".
  EXPECT_EQ(rec[0]["args"][1], "rpc");
}

// The pinned pi that scripts/install-deps.sh installs, against the loopback
// fake of its model service: the model calls ask_user, the dialog is answered
// through the bridge, the answer reaches the model, the run ends at agent_end.
TEST(PiRealDesk, AskUserThroughTheBridge) {
  auto cli = testing_support::pinned_cli("pi");
  if (!cli) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("pi");
  if (auto why = testing_support::pinned_cli_refused_by_desk()) ORVANE_SKIP_WITHOUT_PEER() << *why;
  // The first scripted reply makes the model call ask_user. The question has both an id, "colour",
  // and a text, "Which colour?"; which of the two is used where is checked further down.
  json ask = {{"needs_tools", true},
              {"blocks", json::array({json{{"tool_use",
                                            {{"name", "ask_user"},
                                             {"id", "call_1"},
                                             {"input", {{"questions", json::array({json{{"id", "colour"},
                                                                                       {"question", "Which colour?"},
                                                                                       {"options", json::array({json{{"label", "Red"}},
                                                                                                                json{{"label", "Blue"}}})}}})}}}}}}})},
              {"usage", {{"input_tokens", 7}, {"output_tokens", 2}}}};
  // The second scripted reply, the text the model gives once the tool result is back.
  json reply = {{"needs_tools", true},
                {"blocks", json::array({json{{"text", "Blue it is."}}})},
                {"usage", {{"input_tokens", 9}, {"output_tokens", 3}}}};
  // The fake model comes before home and desk, so it is destroyed after them and pi finds it for
  // as long as the desktop runs.
  testing_support::FakeModelApi model(json{{"replies", json::array({ask, reply})}});
  ScratchDir home{"pi-real"};
  fs::create_directories(home / "ws");
  // Goes to the directory that PI_CODING_AGENT_DIR names below; both have to be the same or pi
  // would not know the model "fake/m".
  testing_support::write_pi_fake_models(home / "agent", model);
  fs::create_directories(home / ".orvane-desk");
  std::ofstream(home / ".orvane-desk" / "settings.json") << json{{"piBin", cli->string()}}.dump();
  DeskProcess desk(home.path(), {{"PI_CODING_AGENT_DIR", (home / "agent").string()}});
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  auto answer = page->call("send_message", {{"engine", "pi"}, {"workspacePath", (home / "ws").string()}, {"prompt", "ask me"},
                                           {"runId", "pi-real"}, {"model", "fake/m"}, {"promptContributions", json::array()}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  std::vector<json> events;
  // Adds this run's events to the shared list until one of the given kinds comes. Being called
  // twice, it leaves the whole run in events, with the second part after the question.
  auto read_until = [&](const std::set<std::string>& kinds) {
    auto take = [&](const json& frame) {
      bool stop = false;
      if (frame["type"] != "event" || frame["name"] != "engine://event") return false;
      for (auto& e : frame["payload"]) {
        if (e["runId"] != "pi-real") continue;
        events.push_back(e);
        stop = stop || kinds.contains(e["kind"].get<std::string>());
      }
      return stop;
    };
    bool stop = false;
    // As in the fixture, take comes first so that every held frame is used before the list is
    // cleared.
    for (auto& f : page->events) stop = take(f) || stop;
    page->events.clear();
    while (!stop) stop = take(page->read(60));
  };
  // done and error are among the kinds so that a run which never asks fails at the next check
  // instead of waiting for a question.
  read_until({"question", "done", "error"});
  ASSERT_EQ(events.back()["kind"], "question") << json(events).dump();
  auto question = events.back();
  EXPECT_EQ(question["data"]["input"]["questions"][0]["options"][1]["label"], "Blue") << question.dump();
  auto key = question["sessionId"].is_string() ? question["sessionId"].get<std::string>() : std::string("pi-real");
  // The answer is keyed by the text of the question, while the model later reads it under the
  // question's id: "Which colour?" with "Blue" arrives as "colour: Blue".
  auto answered = page->call("answer_question", {{"sessionId", key},
                                                {"requestId", question["data"]["requestId"]},
                                                {"answers", {{"Which colour?", "Blue"}}}});
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  read_until({"done", "error"});
  EXPECT_EQ(events.back()["kind"], "done") << json(events).dump();
  std::string text;
  // Deltas of the whole run are joined; the first model reply holds only a tool call, so the text
  // is that of the second.
  for (auto& e : events)
    if (e["kind"] == "delta") text += e["data"].get<std::string>();
  EXPECT_EQ(text, "Blue it is.");
  // The model's next request carries the answer (pi may add side requests of its own).
  auto requests = model.model_requests();
  // Needed before begin() + 1 is taken. The first request was made before the question existed, so
  // it cannot hold the answer and is left out of the search.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(std::any_of(requests.begin() + 1, requests.end(),
                          [](const json& r) { return r["body"].dump().find("colour: Blue") != std::string::npos; }))
      << json(requests).dump();
  // (The history reads pi sessions under ~/.pi/agent only, never where
  // PI_CODING_AGENT_DIR points, as it does here.)
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

namespace {

// pi started by the test in RPC mode with the ask bridge, one prompt sent, and
// every dialog answered from `replies` in turn ("!cancel" dismisses). The text
// of the ask_user result.
std::string ask_bridge_answer(const fs::path& cli, const json& questions, std::vector<std::string> replies,
                              std::vector<json>* dialogs) {
  // A single model reply is enough, as the result is read from pi's own tool_execution_end event
  // and not from a later model request.
  json ask = {{"needs_tools", true},
              {"blocks", json::array({json{{"tool_use", {{"name", "ask_user"}, {"id", "call_1"}, {"input", {{"questions", questions}}}}}}})}};
  testing_support::FakeModelApi model(json{{"replies", json::array({ask})}});
  ScratchDir home{"pi-ask"};
  fs::create_directories(home / "agent");
  std::ofstream(home / "agent" / "models.json")
      << json{{"providers",
               {{"fake",
                 {{"baseUrl", model.base_url() + "/v1"},
                  {"api", "openai-completions"},
                  {"apiKey", "x"},
                  {"compat", {{"supportsDeveloperRole", false}, {"supportsReasoningEffort", false}}},
                  {"models", json::array({json{{"id", "m"}}})}}}}}}
             .dump();
  // The bridge as the application writes it.
  auto bridge = home / "pallix-ask-bridge.ts";
  // The script is copied from the source tree, so a change to it is tested here without a desktop
  // in between.
  std::ofstream(bridge) << testing_support::read_file(fs::path(ORVANE_TEST_SOURCE_DIR).parent_path() / "src" / "engine" /
                                                      "agents" / "pi_family" / "pallix-ask-bridge.ts");
  platform::process::SpawnOptions o;
  o.program = cli.string();
  o.args = {"--mode", "rpc", "--extension", bridge.string(), "--model", "fake/m"};
  // Starts from the environment a child normally gets, then moves HOME and the agent directory
  // into the scratch home, so pi reads the models.json written above and not the user's own.
  auto env = platform::env::child_environment();
  env["HOME"] = home.path().string();
  env["PI_CODING_AGENT_DIR"] = (home / "agent").string();
  o.env = env;
  o.cwd = home.path();
  o.stdin_mode = platform::process::Stdio::Pipe;
  o.stdout_mode = platform::process::Stdio::Pipe;
  auto child = platform::process::spawn(o);
  // The error is returned as the answer, so the caller's comparison fails and shows the reason.
  if (!child) return "spawn: " + child.error();
  // The protocol is one JSON value to a line. dump escapes newlines inside strings, so the one
  // added here is the only one in the message.
  auto write_line = [&](const json& v) {
    auto text = v.dump() + "\n";
    (void)!::write(child->stdin_fd(), text.data(), text.size());
  };
  write_line({{"id", "p"}, {"type", "prompt"}, {"message", "ask me"}});
  // The placeholder is returned if pi ends or the time runs out before a tool result is seen; it
  // matches none of the expected texts.
  std::string buffer, result = "<no result>";
  char chunk[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool finished = false;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    auto n = ::read(child->stdout_fd(), chunk, sizeof chunk);
    // Zero is the end of pi's output and a negative number a failed read; either ends the loop
    // with the result found so far.
    if (n <= 0) break;
    // A read may stop in the middle of a line or bring several. Complete lines are cut off the
    // front below, and the rest waits in buffer for the next read.
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      // With exceptions off, a line that is not JSON comes back as discarded and is passed over.
      auto e = json::parse(buffer.substr(0, nl), nullptr, false);
      buffer.erase(0, nl + 1);
      if (e.is_discarded()) continue;
      // Other extension requests are neither recorded nor answered, and they use up no reply, so
      // the replies stay in step with the real dialogs.
      if (e["type"] == "extension_ui_request" && (e["method"] == "select" || e["method"] == "input")) {
        if (dialogs) dialogs->push_back(e);
        // Once the replies are used up, further dialogs are cancelled; an unanswered one would
        // leave pi waiting and the read above blocked.
        auto reply = replies.empty() ? std::string("!cancel") : replies.front();
        if (!replies.empty()) replies.erase(replies.begin());
        if (reply == "!cancel")
          write_line({{"type", "extension_ui_response"}, {"id", e["id"]}, {"cancelled", true}});
        else
          write_line({{"type", "extension_ui_response"}, {"id", e["id"]}, {"value", reply}});
      }
      // A later tool result replaces an earlier one. The loop ends at agent_end, after the lines
      // already in buffer have been handled.
      if (e["type"] == "tool_execution_end") result = e["result"]["content"][0]["text"];
      if (e["type"] == "agent_end") finished = true;
    }
  }
  // Clean-up once the verdict is in: the wait below reaps the child whatever the kill answered.
  (void)platform::process::kill_tree(*child, std::chrono::seconds(3));
  (void)child->wait();
  return result;
}

}  // namespace

TEST(PiRealAskBridge, AnswerLines) {
  auto cli = testing_support::pinned_cli("pi");
  if (!cli) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("pi");
  auto options = json::array({json{{"label", "A"}}, json{{"label", "B"}}, json{{"label", "C"}}});
  // Builds one question over the same three options. multi is left out, not set to false, for a
  // single choice.
  auto q = [&](const std::string& id, bool multi) {
    json out = {{"id", id}, {"question", "Pick " + id}, {"options", options}};
    if (multi) out["multi"] = true;
    return out;
  };
  // The result is this one sentence for the whole call, even when only the first of two questions
  // was dismissed.
  const std::string dismissed = "The user dismissed the question; continue without it and say what you assumed.";
  struct Case {
    std::string label;
    json questions;
    std::vector<std::string> replies;
    std::string text;
  };
  // Each reply answers one dialog, so a multiple choice takes several: "A", "C" and the done entry
  // make three dialogs and give "q1: A, C". Typing an own answer takes two, the "Other" entry and
  // then the text. In a multiple choice that text gets "custom: " in front and stands without the
  // A picked before it; in a single choice it stands alone.
  const std::vector<Case> cases = {
      {"single choice", json::array({q("q1", false)}), {"B"}, "User answers:\nq1: B"},
      {"two selections then done", json::array({q("q1", true)}), {"A", "C", "✓ Done selecting"}, "User answers:\nq1: A, C"},
      {"done at once", json::array({q("q1", true)}), {"✓ Done selecting"}, "User answers:\nq1: (none)"},
      {"other after a selection", json::array({q("q1", true)}), {"A", "Other (type your own)", "mauve"},
       "User answers:\nq1: custom: mauve"},
      {"other typed", json::array({q("q1", false), q("q2", false)}), {"Other (type your own)", "mauve", "C"},
       "User answers:\nq1: mauve\nq2: C"},
      {"the first of two dismissed", json::array({q("q1", false), q("q2", false)}), {"!cancel"}, dismissed},
  };
  // Every case starts a pi of its own with its own model and home, so nothing carries over from
  // one to the next.
  for (const auto& c : cases) {
    std::vector<json> dialogs;
    EXPECT_EQ(ask_bridge_answer(*cli, c.questions, c.replies, &dialogs), c.text) << c.label;
    // The count guards the indexes below; with another number of dialogs the text compared above
    // is the only check.
    if (c.label == "two selections then done" && dialogs.size() == 3) {
      EXPECT_EQ(dialogs[0]["options"], (json{"A", "B", "C", "✓ Done selecting", "Other (type your own)"}));
      // After A was picked the title counts it and the next dialog no longer offers it, while the
      // done and "Other" entries stay.
      EXPECT_EQ(dialogs[1]["title"], "Pick q1 (1 selected)");
      EXPECT_EQ(dialogs[1]["options"], (json{"B", "C", "✓ Done selecting", "Other (type your own)"}));
    }
  }
}

TEST_F(PiDesk, DialogAnswersReachTheAgentAsTheirLines) {
  // One dialog of the agent, the front end's answer, and the exact line the agent must then read
  // on its standard input.
  struct Case {
    std::string label;
    json request;
    std::optional<json> answers;  // none: dismissed
    std::string line;
  };
  // For a confirm the question is the title, a blank line and the message, "Delete?\n\na.txt", or
  // the title alone when there is no message; the answer must use that text as its key. "确认"
  // becomes confirmed true and "取消" false, while input passes its text on as value.
  const std::vector<Case> cases = {
      {"confirm", {{"method", "confirm"}, {"title", "Delete?"}, {"message", "a.txt"}}, json{{"Delete?\n\na.txt", "确认"}},
       R"({"type":"extension_ui_response","id":"d1","confirmed":true})"},
      {"confirm declined", {{"method", "confirm"}, {"title", "Delete?"}}, json{{"Delete?", "取消"}},
       R"({"type":"extension_ui_response","id":"d1","confirmed":false})"},
      {"input", {{"method", "input"}, {"title", "Name?"}}, json{{"Name?", "Ann"}},
       R"({"type":"extension_ui_response","id":"d1","value":"Ann"})"},
      {"dismissed", {{"method", "select"}, {"title", "Pick"}, {"options", {"A"}}}, std::nullopt,
       R"({"type":"extension_ui_response","id":"d1","cancelled":true})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The id d1 is used again in every case; the run id is what tells the dialogs apart.
    json request = c.request;
    request["type"] = "extension_ui_request";
    request["id"] = "d1";
    // A notify comes before the real dialog. It needs no answer, so the script does not wait after
    // it.
    conversation("omp", {{{"await", {{"type", "prompt"}}}},
                         out({{"type", "extension_ui_request"}, {"id", "n1"}, {"method", "notify"}, {"message", "hi"}}),
                         out(request),
                         {{"await", {{"type", "extension_ui_response"}}}},
                         out({{"type", "agent_settled"}})});
    auto run_id = "omp-d" + std::to_string(n++);
    ASSERT_EQ(send({{"engine", "omp"}, {"runId", run_id}})["ok"], true) << c.label;
    auto first = run_events(run_id, [](const json& e) { return e["kind"] == "question" || e["kind"] == "error"; });
    ASSERT_EQ(first.back()["kind"], "question") << c.label << json(first).dump();
    // The notification before it showed nothing.
    EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const json& e) { return e["kind"] == "question"; }), 1)
        << c.label;
    EXPECT_EQ(first.back()["data"]["requestId"], "d1") << c.label;
    // This script never reports a session id, so the run id serves as the key.
    json args = {{"sessionId", run_id}, {"requestId", "d1"}};
    // A dismissal is sent by leaving answers out altogether, not by sending an empty value.
    if (c.answers) args["answers"] = *c.answers;
    auto answered = page->call("answer_question", args);
    ASSERT_EQ(answered["ok"], true) << c.label << answered.dump();
    auto rest = run_events(run_id);
    EXPECT_EQ(rest.back()["kind"], "done") << c.label << json(rest).dump();
    // The answer is the last line the agent reads in a run, so keeping the last recorded line
    // gives it, whatever lines came before.
    std::string last;
    for (auto& r : records("omp"))
      if (r.contains("stdin_line")) last = r["stdin_line"];
    EXPECT_EQ(last, c.line) << c.label;
  }
  // The agent withdraws its dialog: the question is settled, no answer is written.
  conversation("omp", {{{"await", {{"type", "prompt"}}}},
                       out({{"type", "extension_ui_request"}, {"id", "d2"}, {"method", "input"}, {"title", "Name?"}}),
                       {{"sleep", 50}},
                       out({{"type", "extension_ui_request"}, {"id", "x"}, {"method", "cancel"}, {"targetId", "d2"}}),
                       out({{"type", "agent_settled"}})});
  ASSERT_EQ(send({{"engine", "omp"}, {"runId", "omp-cancel"}})["ok"], true);
  // No answer is sent here: the agent's own cancel, which names the dialog in targetId, has to be
  // enough for the run to go on to its end.
  auto events = run_events("omp-cancel");
  auto kinds = kinds_of(events);
  auto q = std::find(kinds.begin(), kinds.end(), "question");
  auto settled = std::find(kinds.begin(), kinds.end(), "question_settled");
  ASSERT_NE(q, kinds.end()) << json(kinds).dump();
  ASSERT_NE(settled, kinds.end()) << json(kinds).dump();
  // Both point into the same vector, so the comparison is one of order: the question must be
  // raised before it is settled.
  EXPECT_LT(q, settled);
  EXPECT_EQ(events[settled - kinds.begin()]["data"]["requestId"], "d2");
  EXPECT_EQ(kinds.back(), "done");
  // The question is already settled, so an answer that comes too late has to be refused and not
  // reported as delivered.
  auto late = page->call("answer_question", {{"sessionId", "omp-cancel"}, {"requestId", "d2"}, {"answers", {{"Name?", "x"}}}});
  EXPECT_EQ(late["ok"], false) << late.dump();
}

namespace {
// The scripted omp's plan turn over ACP: session `session` writes `plan` to
// `plan_file`, asks for its approval with elicitation `elicit_id`, and ends
// the turn once answered.
std::vector<json> omp_plan_turn(const fs::path& plan_file, const std::string& session, const std::string& title,
                                const std::string& plan, int elicit_id) {
  // Wraps a message as a script step that prints it as one line; reply builds the JSON-RPC answer
  // to a request with the given id.
  auto line = [](const json& v) { return json{{"out", v.dump()}}; };
  auto reply = [](int id, const json& result) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}; };
  // The approval is asked for as a form with one value out of two. The message repeats the title
  // and the plan, and the answer has to be one of the two texts in enum.
  json elicit = {{"jsonrpc", "2.0"},
                 {"id", elicit_id},
                 {"method", "elicitation/create"},
                 {"params",
                  {{"mode", "form"},
                   {"message", "Approve plan \"" + title + "\" and start implementation?\n\n" + plan},
                   {"requestedSchema", {{"properties", {{"value", {{"enum", {"Approve and execute", "Refine plan"}}}}}}}}}}};
  // The replies use the fixed ids 1 to 4, so the client must send initialize, session/new,
  // session/set_mode and session/prompt in this order, numbered from 1. The plan file is written
  // before the approval is asked for, so it is there when the question arrives.
  return {{{"await", {{"method", "initialize"}}}}, line(reply(1, json::object())),
          {{"await", {{"method", "session/new"}}}}, line(reply(2, {{"sessionId", session}})),
          {{"await", {{"method", "session/set_mode"}}}}, line(reply(3, json::object())),
          {{"await", {{"method", "session/prompt"}}}},
          {{"write_file", plan_file.string()}, {"text", plan}}, line(elicit),
          {{"await", {{"id", elicit_id}}}}, line(reply(4, {{"stopReason", "end_turn"}})),
          {{"stdin_lines", "rest"}}};
}
}  // namespace

// Plan mode: one ACP turn; the plan the agent wrote is reviewed through the
// bridge, stored in app.db, and the approval reaches the waiting agent.
TEST_F(PiDesk, AnOmpPlanReviewedAndApproved) {
  const std::string plan = "# Ship it\n1. build\n2. test";
  // Lies under the agent directory set in SetUp, in a sessions folder whose name ends in the
  // session id S9 given to the script.
  const auto plan_file = home / "agent" / "sessions" / "-ws" / "2026_S9" / "local" / "PLAN.md";
  conversation("omp", omp_plan_turn(plan_file, "S9", "Ship it", plan, 70));
  auto answer = send({{"engine", "omp"}, {"runId", "omp-plan"}, {"permission", "plan"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // Stops while the agent still waits for its approval; the turn cannot end before
  // respond_plan_review is called.
  auto raised = run_events("omp-plan", [](const json& e) { return e["kind"] == "plan_review" || e["kind"] == "error"; });
  ASSERT_EQ(raised.back()["kind"], "plan_review") << raised.back().dump();
  EXPECT_EQ(raised.back()["data"]["content"], plan);
  // The plan id is "omp-acp-plan/" and the ACP session id. Revision 1 is the first one stored, the
  // same number that the database query below shows.
  auto decided = page->call("respond_plan_review",
                            {{"planId", "omp-acp-plan/S9"}, {"expectedRevision", 1}, {"decision", "approve"}});
  ASSERT_EQ(decided["ok"], true) << decided.dump();
  auto rest = run_events("omp-plan");
  EXPECT_EQ(rest.back()["kind"], "done");

  std::vector<std::string> read;
  for (auto& r : records("omp"))
    if (r.contains("stdin_line")) read.push_back(r["stdin_line"]);
  // Entries 0 to 3 are the four requests of the turn, so entry 4 is the answer to the elicitation.
  // It carries the elicitation's own id, 70, and the text of the approving choice.
  ASSERT_GE(read.size(), 5u);
  EXPECT_EQ(read[4], R"({"jsonrpc":"2.0","id":70,"result":{"action":"accept","content":{"value":"Approve and execute"}}})");
  EXPECT_EQ(records("omp")[0]["args"], json::array({"--mode", "acp"}));
  // Read with the sqlite3 program, which prints the columns separated by "|" and ends each row
  // with a newline. The exact comparison therefore also shows that there is a single row.
  std::string command = "sqlite3 '" + (home / ".orvane-desk" / "app.db").string() +
                        "' \"SELECT revision, status, title FROM plan_reviews\"";
  std::string rows;
  // If the command cannot be started, rows stays empty and the comparison below fails.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) rows.append(buf, n);
    ::pclose(p);
  }
  EXPECT_EQ(rows, "1|approved|Ship it\n");
}

namespace {
// The record file and the workspace entry settle once the run's reader lets go,
// which may be just after its last event.
bool settles(const std::function<bool()>& done) {
  // Tries for up to 200 times 25 ms, about 5 s. The condition is evaluated once more at the end,
  // so one that comes true during the last sleep still counts.
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return done();
}
}  // namespace

// Plan mode with a memory bot: the bot's server entry sits in the workspace's
// file for as long as the ACP session lives, and goes with it.
TEST_F(PiDesk, AnOmpPlanSessionHoldsItsMemoryEntryWhileItLives) {
  const std::string plan = "# Remember\n1. note";
  const auto plan_file = home / "agent" / "sessions" / "-ws" / "2026_M1" / "local" / "PLAN.md";
  // The same plan turn as above with another session and elicitation id; the pending approval
  // keeps the session open while the files are looked at.
  conversation("omp", omp_plan_turn(plan_file, "M1", "Remember", plan, 71));
  auto answer = send({{"engine", "omp"}, {"runId", "omp-plan-mem"}, {"permission", "plan"}, {"memoryBot", "bot-1"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto raised = run_events("omp-plan-mem", [](const json& e) { return e["kind"] == "plan_review" || e["kind"] == "error"; });
  ASSERT_EQ(raised.back()["kind"], "plan_review") << raised.back().dump();

  const auto file = ws / ".omp" / "mcp.json";
  auto servers = nlohmann::ordered_json::parse(testing_support::read_file(file))["mcpServers"];
  // Checked as an assertion before the entry is read: indexing a missing key would add a null
  // entry instead of failing.
  ASSERT_TRUE(servers.contains("pallix-memory")) << servers.dump();
  // The bot is named through the agent's environment, not the entry.
  EXPECT_EQ(servers["pallix-memory"]["args"].dump(), R"(["--memory-mcp"])");
  // The run asked for a memory bot but not for computer use, so only the memory server may be
  // listed.
  EXPECT_FALSE(servers.contains("pallix-computer"));
  const auto records = home / ".orvane-desk" / "computer-use-injections.json";
  // One injected server makes one record.
  EXPECT_EQ(json::parse(testing_support::read_file(records)).size(), 1u);

  auto decided = page->call("respond_plan_review",
                            {{"planId", "omp-acp-plan/M1"}, {"expectedRevision", 1}, {"decision", "approve"}});
  ASSERT_EQ(decided["ok"], true) << decided.dump();
  EXPECT_EQ(run_events("omp-plan-mem").back()["kind"], "done");
  // The whole folder has to go, not just the entry: the workspace had no .omp before the run.
  EXPECT_TRUE(settles([&] { return !fs::exists(ws / ".omp"); }));
  // The records file stays, but goes back to an empty list.
  EXPECT_TRUE(settles([&] { return testing_support::read_file(records) == "[]"; }));
}


TEST_F(PiDesk, AComputerUseRunHasItsEntryInTheWorkspaceWhileItLasts) {
  // The dialog is there to hold the run open, so that the workspace file can be looked at before
  // the agent ends.
  conversation("omp", {
      {{"await", {{"type", "prompt"}}}},
      out({{"type", "response"}, {"command", "get_state"}, {"success", true}, {"data", {{"sessionId", "omp-cu"}}}}),
      out({{"type", "extension_ui_request"}, {"id", "ui-1"}, {"method", "select"}, {"title", "Pick"}, {"options", {"A"}}}),
      {{"await", {{"type", "extension_ui_response"}}}},
      out({{"type", "agent_end"}, {"messages", json::array()}}),
      out({{"type", "agent_settled"}}),
  });
  auto answer = send({{"engine", "omp"}, {"runId", "omp-cu"}, {"computerUse", true}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto first = run_events("omp-cu", [](const json& e) { return e["kind"] == "question" || e["kind"] == "error"; });
  ASSERT_EQ(first.back()["kind"], "question") << json(first).dump();

  const auto file = ws / ".omp" / "mcp.json";
  // ordered_json keeps the keys as they stand in the file, which the check for the first key
  // needs; plain json would sort them, and "args" would come first. A missing entry comes back as
  // null and fails the next line.
  auto entry = nlohmann::ordered_json::parse(testing_support::read_file(file))["mcpServers"]["pallix-computer"];
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry.begin().key(), "type");
  EXPECT_EQ(entry["type"], "stdio");
  EXPECT_EQ(entry["args"].dump(), R"(["--computer-use-mcp"])");
  // The env block may be absent, but if it is there it must name both the control address and the
  // token.
  if (entry.contains("env")) {
    EXPECT_TRUE(entry["env"].contains("PALLIX_CU_CONTROL"));
    EXPECT_TRUE(entry["env"].contains("PALLIX_CU_TOKEN"));
  }
  const auto records = home / ".orvane-desk" / "computer-use-injections.json";
  EXPECT_EQ(json::parse(testing_support::read_file(records)).size(), 1u);

  auto key = first.back()["sessionId"].is_string() ? first.back()["sessionId"].get<std::string>() : std::string("omp-cu");
  // Lets the agent go on to its end; until then the entry must stay, and afterwards both the
  // folder and the record have to go.
  auto answered = page->call("answer_question", {{"sessionId", key}, {"requestId", "ui-1"}, {"answers", {{"Pick", "A"}}}});
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  auto rest = run_events("omp-cu");
  EXPECT_EQ(rest.back()["kind"], "done") << json(rest).dump();
  EXPECT_TRUE(settles([&] { return !fs::exists(ws / ".omp"); }));
  EXPECT_TRUE(settles([&] { return testing_support::read_file(records) == "[]"; }));
}

TEST_F(PiDesk, EveryEndOfAComputerUseRunGivesItsEntryBack) {
  const auto records = home / ".orvane-desk" / "computer-use-injections.json";
  // The script ends after the dialog is answered and sends no agent_end, so a run that gets this
  // far is ended by the case itself.
  const std::vector<json> waiting = {
      {{"await", {{"type", "prompt"}}}},
      out({{"type", "response"}, {"command", "get_state"}, {"success", true}, {"data", {{"sessionId", "omp-r"}}}}),
      out({{"type", "extension_ui_request"}, {"id", "ui-1"}, {"method", "select"}, {"title", "Pick"}, {"options", {"A"}}}),
      {{"await", {{"type", "extension_ui_response"}}}},
  };
  // drive brings one run to its end in its own way; the checks after it are the same for all. A
  // failed ASSERT inside leaves only the lambda, so those checks still run.
  struct Case {
    std::string label;
    std::function<void(const std::string& run_id)> drive;
  };
  const std::vector<Case> cases = {
      {"an interrupt",
       [&](const std::string& run_id) {
         auto answer = send({{"engine", "omp"}, {"runId", run_id}, {"computerUse", true}});
         ASSERT_EQ(answer["ok"], true) << answer.dump();
         auto first = run_events(run_id, [](const json& e) { return e["kind"] == "question" || e["kind"] == "error"; });
         ASSERT_EQ(first.back()["kind"], "question") << json(first).dump();
         // Shows that the entry was really there before the interrupt; without this, the check for
         // its absence would also pass if nothing had ever been written.
         EXPECT_TRUE(fs::exists(ws / ".omp" / "mcp.json"));
         auto key = first.back()["sessionId"].is_string() ? first.back()["sessionId"].get<std::string>() : run_id;
         auto stopped = page->call("interrupt_session", {{"sessionId", key}});
         EXPECT_EQ(stopped["ok"], true) << stopped.dump();
         // Waits for the final event, be it done or error: how an interrupted run ends is not what
         // this case is about.
         run_events(run_id);
       }},
      {"a launch that fails after the injection",
       [&](const std::string& run_id) {
         // The link is removed first, as writing to it would overwrite the peer program it points
         // to. The new file can be executed but names an interpreter that does not exist, so the
         // start fails only when the system tries to run it.
         fs::remove(bin / "omp");
         testing_support::write_file(bin / "omp", "#!/no/such/interpreter\n");
         fs::permissions(bin / "omp", fs::perms::owner_all);
         // Refused at once, or reported as the run's error: either way after the injection.
         auto answer = send({{"engine", "omp"}, {"runId", run_id}, {"computerUse", true}});
         // A refused call has no events to wait for, so they are read only if the run was
         // accepted.
         if (answer["ok"] == true) {
           auto events = run_events(run_id);
           EXPECT_EQ(events.back()["kind"], "error") << json(events).dump();
         }
       }},
      // Last: the workspace stays remote for the rest of the test.
      {"the refusal in a remote WSL workspace",
       [&](const std::string& run_id) {
         // The statement goes through a file because it holds both kinds of quotes, which would be
         // hard to pass on a shell command line.
         const auto sql = home / "remote.sql";
         testing_support::write_file(
             sql, "INSERT INTO workspaces (id, path, name, meta) VALUES ('wsl-ws', '" + ws.string() +
                      R"(', 'remote', '{"wsl": {"host": "127.0.0.1", "user": "nobody", "distro": "Debian", "port": 1}}'))"
                      " ON CONFLICT(path) DO UPDATE SET meta = excluded.meta;\n");
         // The earlier cases may already have stored this workspace, which is why the statement
         // updates the row if the path is there.
         const std::string insert =
             "sqlite3 '" + (home / ".orvane-desk" / "app.db").string() + "' < '" + sql.string() + "'";
         ASSERT_EQ(std::system(insert.c_str()), 0) << insert;
         auto answer = send({{"engine", "omp"}, {"runId", run_id}, {"computerUse", true}});
         // Refused in the answer itself, so there is no run to follow and run_events must not be
         // called.
         EXPECT_EQ(answer["ok"], false) << answer.dump();
         EXPECT_EQ(answer.value("error", ""), "操作电脑/记忆工具不支持远程工作区(WSL):注入的是本机程序") << answer.dump();
       }},
  };
  int n = 0;
  // The cases share one desktop and workspace and depend on their order: the second replaces the
  // omp link for good, and the last one turns the workspace into a remote one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    conversation("omp", waiting);
    c.drive("omp-r" + std::to_string(n++));
    // Checked after each case, so an entry left by one of them is reported under its own label and
    // not under the next.
    EXPECT_TRUE(settles([&] { return !fs::exists(ws / ".omp"); }));
    EXPECT_TRUE(settles([&] { return testing_support::read_file(records) == "[]"; }));
  }
}

}  // namespace pi_run_e2e
