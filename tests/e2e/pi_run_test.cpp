// oh-my-pi and pi in RPC mode through the real application: the scripted
// agent set as `ompBin` / `piBin`, its standard input recorded, a dialog
// answered through `answer_question`.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::BridgePage;
using testing_support::DeskProcess;
using testing_support::ScratchDir;

json out(const json& event) { return {{"out", event.dump()}}; }

class PiDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws);
    fs::create_directories(bin);
    fs::create_symlink(testing_support::peer_program("agent_peer"), bin / "omp");
    fs::create_symlink(testing_support::peer_program("agent_peer"), bin / "pi");
    fs::create_directories(home / ".orvane-desk");
    std::ofstream(home / ".orvane-desk" / "settings.json")
        << json{{"ompBin", (bin / "omp").string()}, {"piBin", (bin / "pi").string()}}.dump();
    desk = std::make_unique<DeskProcess>(home.path(), std::map<std::string, std::string>{
                                                          {"PI_CODING_AGENT_DIR", (home / "agent").string()},
                                                          {"ORVANE_PEER_CONVO", (home / "peer.convo").string()},
                                                          {"ORVANE_PEER_RECORD", (home / "peer.record").string()}});
    info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    page = std::make_unique<BridgePage>(info->port, "localhost:" + std::to_string(info->port),
                                        "/ipc?label=main&token=" + info->token);
    ASSERT_TRUE(page->open());
  }
  // The executable may be resolved past the link, so the peer's files are named outright.
  void conversation(const std::string&, const std::vector<json>& steps) {
    std::ofstream f(home / "peer.convo", std::ios::trunc);
    for (auto& s : steps) f << s.dump() << "\n";
  }
  std::vector<json> records(const std::string&) {
    std::vector<json> got;
    std::ifstream f(home / "peer.record");
    for (std::string line; std::getline(f, line);) got.push_back(json::parse(line));
    return got;
  }
  json send(json extra) {
    json args = {{"workspacePath", ws.string()}, {"prompt", "hi"}, {"promptContributions", json::array()}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return page->call("send_message", args);
  }
  // Events of the run until `until` says stop (by default its final event).
  std::vector<json> run_events(const std::string& run_id, std::function<bool(const json&)> until = {}) {
    if (!until) until = [](const json& e) { return e["kind"] == "done" || e["kind"] == "error"; };
    std::vector<json> got;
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
    for (auto& f : page->events) stop = take(f) || stop;
    page->events.clear();
    while (!stop) stop = take(page->read(30));
    return got;
  }
  ScratchDir home{"pi-desk"};
  fs::path ws = home / "ws";
  fs::path bin = home / "bin";
  std::unique_ptr<DeskProcess> desk;
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<BridgePage> page;
};

std::vector<std::string> kinds_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(e["kind"]);
  return out;
}

}  // namespace

TEST_F(PiDesk, AnOmpTurnWithADialog) {
  const std::string hel = json{{"type", "message_update"}, {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "Hel"}}}}.dump();
  auto piece = [&](std::size_t from, std::size_t n) { return util::base64_encode(hel.substr(from, n)); };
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
  auto first = run_events("omp-1", [](const json& e) { return e["kind"] == "question" || e["kind"] == "error"; });
  ASSERT_EQ(first.back()["kind"], "question") << json(first).dump();
  auto key = first.back()["sessionId"].is_string() ? first.back()["sessionId"].get<std::string>() : std::string("omp-1");
  auto answered = page->call("answer_question", {{"sessionId", key}, {"requestId", "ui-1"}, {"answers", {{"Pick", "B"}}}});
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  auto rest = run_events("omp-1");
  auto events = first;
  events.insert(events.end(), rest.begin(), rest.end());
  ASSERT_EQ(events.back()["kind"], "done") << json(events).dump();
  std::string text;
  json usage, tool;
  for (auto& e : events) {
    if (e["kind"] == "delta") text += e["data"].get<std::string>();
    if (e["kind"] == "usage") usage = e["data"];
    if (e["kind"] == "message" && tool.is_null()) tool = e["data"];
  }
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(usage["model_context_window"], 1000) << usage.dump();
  EXPECT_EQ(tool["text"], "bash · list files") << tool.dump();
  EXPECT_EQ(first.back()["data"]["input"]["questions"][0]["options"], (json{{{"label", "A"}}, {{"label", "B"}}}))
      << first.back().dump();
  auto kinds = kinds_of(events);
  for (auto k : {"session", "retry", "compaction"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << k << " in " << json(kinds).dump();

  auto rec = records("omp");
  ASSERT_FALSE(rec.empty());
  auto args = rec[0]["args"];
  ASSERT_GE(args.size(), 4u) << args.dump();
  EXPECT_EQ(args[0], "--mode");
  EXPECT_EQ(args[1], "rpc-ui");
  EXPECT_EQ(args[2], "--extension");
  EXPECT_EQ(args[3], (home / ".orvane-desk" / "pi-extensions" / "pallix-ask-bridge.ts").string());
  EXPECT_TRUE(fs::exists(args[3].get<std::string>()));
  std::vector<std::string> stdin_lines;
  for (auto& r : rec)
    if (r.contains("stdin_line")) stdin_lines.push_back(r["stdin_line"]);
  ASSERT_EQ(stdin_lines.size(), 5u) << json(stdin_lines).dump();
  EXPECT_EQ(stdin_lines[0], R"({"id":"pallix-negotiate","type":"negotiate_protocol","protocolVersion":2})");
  EXPECT_EQ(stdin_lines[1], R"({"id":"pallix-effort","type":"set_thinking_level","level":"high"})");
  EXPECT_EQ(stdin_lines[2], R"({"id":"pallix-state","type":"get_state"})");
  EXPECT_EQ(stdin_lines[3], R"({"id":"pallix-prompt","type":"prompt","message":"hi"})");
  EXPECT_EQ(stdin_lines[4], R"({"type":"extension_ui_response","id":"ui-1","value":"B"})");
}

TEST_F(PiDesk, AFailedPromptAndTheCompactReply) {
  struct Case {
    std::string label;
    json extra;
    std::vector<json> steps;
    std::string final_kind;
    std::string text;
  };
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
    auto extra = c.extra;
    extra["engine"] = "omp";
    extra["runId"] = "omp-f" + std::to_string(n++);
    auto answer = send(extra);
    ASSERT_EQ(answer["ok"], true) << c.label << answer.dump();
    auto events = run_events(extra["runId"]);
    EXPECT_EQ(events.back()["kind"], c.final_kind) << c.label << json(events).dump();
    if (!c.text.empty()) EXPECT_EQ(events.back()["data"], c.text) << c.label;
  }
}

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
    if (!c.text.empty()) EXPECT_EQ(events.back()["data"], c.text) << c.label;
  }
  auto rec = records("pi");
  EXPECT_EQ(rec[0]["args"][1], "rpc");
}
