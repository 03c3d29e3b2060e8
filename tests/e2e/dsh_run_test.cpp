// A chat with DSH as a new user has it: the real application starts the
// scripted host named by `dshBin`, signs in with its launch token, and the turn
// streams through the host's WebSocket to the bridge's `engine://event`.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::BridgePage;
using testing_support::DeskProcess;
using testing_support::ScratchDir;

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string ok(const json& value) {
  return json{{"type", "server-response"}, {"result", {{"ok", true}, {"value", value}}}}.dump();
}
json item(const std::string& stream, const json& value) {
  return {{"json", {{"type", "item"}, {"streamId", stream}, {"value", value}}}};
}
json follow_event(const std::string& type, const json& data) {
  return item("follow", {{"type", "event"}, {"event", {{"type", type}, {"data", data}}}});
}
json chunk(const json& c) {
  return item("follow", {{"type", "assistant-stream"}, {"frame", {{"type", "chunk"}, {"chunk", c}}}});
}

struct DshDesk {
  ScratchDir home{"dsh-desk"};
  fs::path scenario = home / "scenario";
  std::uint16_t port = free_port();
  std::unique_ptr<DeskProcess> desk;
  std::unique_ptr<BridgePage> page;

  DshDesk() {
    fs::create_directories(home / "ws");
    fs::create_directories(scenario);
    fs::create_directories(home / ".orvane-desk");
    testing_support::write_file(home / ".orvane-desk" / "settings.json",
                                json{{"dshPort", port}, {"dshBin", testing_support::peer_program("fake_dsh").string()}}.dump());
    json replies = {{"workspace/create", {{"status", 200}, {"body", ok({{"workspace", {{"workspaceId", "w1"}}}})}}},
                    {"session/create", {{"status", 200}, {"body", ok({{"sessionId", "dsh-s1"}})}}},
                    {"session/prompt", {{"status", 200}, {"body", ok(nullptr)}}}};
    json stream = {
        {"open",
         {{"follow", {item("follow", {{"type", "snapshot"}})}},
          {"events", {item("events", {{"type", "ready"}, {"clientId", "c1"}})}}}},
        {"after",
         {{"session/prompt",
           {chunk({{"type", "text-delta"}, {"text", "Hel"}}), chunk({{"type", "text-delta"}, {"text", "lo"}}),
            follow_event("tool/call", {{"name", "Bash"}, {"callId", "t1"}, {"arguments", {{"command", "ls"}}}}),
            follow_event("tool/result",
                         {{"message", {{"source", {{"callId", "t1"}}}, {"content", {{{"text", "a.txt"}}}}}}}),
            follow_event("request/context", {{"contextWindow", 65536}}),
            chunk({{"type", "usage"}, {"usage", {{"input_tokens", 7}, {"output_tokens", 2}}}}),
            follow_event("turn/end", {{"reason", {{"kind", "completed"}}}})}}}}};
    testing_support::write_file(scenario / "replies.json", replies.dump());
    testing_support::write_file(scenario / "stream.json", stream.dump());
    desk = std::make_unique<DeskProcess>(
        home.path(), std::map<std::string, std::string>{{"FAKE_DSH_REPLIES", (scenario / "replies.json").string()},
                                                        {"FAKE_DSH_STREAM", (scenario / "stream.json").string()},
                                                        {"FAKE_DSH_RECORD", (scenario / "record.jsonl").string()}});
  }

  std::vector<json> records() {
    std::vector<json> out;
    std::ifstream f(scenario / "record.jsonl");
    for (std::string line; std::getline(f, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

  std::vector<json> run_events(const std::string& run_id) {
    std::vector<json> got;
    auto take = [&](const nlohmann::json& frame) {
      if (frame["type"] != "event" || frame["name"] != "engine://event") return false;
      bool final = false;
      for (auto& e : frame["payload"]) {
        if (e["runId"] != run_id || e["kind"] == "generating") continue;
        got.push_back(json::parse(e.dump()));
        if (e["kind"] == "done" || e["kind"] == "error") final = true;
      }
      return final;
    };
    for (auto& f : page->events)
      if (take(f)) return got;
    page->events.clear();
    for (;;)
      if (take(page->read(30))) return got;
  }
};

}  // namespace

TEST(DshDesk, ANewUsersChatRunsThroughTheHost) {
  DshDesk d;
  auto info = d.desk->wait_ready();
  ASSERT_TRUE(info) << d.desk->stderr_text();
  d.page = std::make_unique<BridgePage>(info->port, "localhost:" + std::to_string(info->port),
                                        "/ipc?label=main&token=" + info->token);
  ASSERT_TRUE(d.page->open());
  auto answer = d.page->call("send_message", {{"engine", "dsh"}, {"workspacePath", (d.home / "ws").string()},
                                              {"prompt", "list the files"}, {"promptContributions", nlohmann::json::array()},
                                              {"runId", "dsh-run-1"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = d.run_events("dsh-run-1");
  std::vector<std::string> kinds;
  for (auto& e : events) kinds.push_back(e["kind"]);
  ASSERT_EQ(kinds, (std::vector<std::string>{"session", "delta", "delta", "message", "message", "usage", "done"}))
      << json(events).dump() << d.desk->stderr_text();
  EXPECT_EQ(events[0]["data"], "dsh-s1");
  EXPECT_EQ(nlohmann::json(events[3]["data"]), nlohmann::json::parse(R"({"role":"tool","text":"Bash","toolCallId":"t1","args":{"command":"ls"}})"));
  EXPECT_EQ(events[4]["data"]["toolCallId"], "t1");
  EXPECT_EQ(events[4]["data"]["patch"], true);
  EXPECT_EQ(nlohmann::json(events[5]["data"]), nlohmann::json::parse(R"({"input_tokens":7,"model_context_window":65536,"output_tokens":2})"));
  EXPECT_EQ(events[6]["data"]["usage"], events[5]["data"]);
  EXPECT_EQ(events[6]["sessionId"], "dsh-s1");

  // The stream went through with the cookie the launch token was traded for.
  bool upgraded = false, closed = false;
  for (auto& r : d.records()) {
    if (r["target"] == "/api/remote.mux" && r["method"] == "GET") {
      upgraded = true;
      bool cookie = false;
      for (auto& h : r["headers"]) cookie |= h[0] == "Cookie";
      EXPECT_TRUE(cookie) << r.dump();
    }
    if (r["method"] == "WS" && r["ws"] == "close") closed = true;
  }
  EXPECT_TRUE(upgraded);
  for (int i = 0; i < 200 && !closed; ++i) {
    usleep(10000);
    for (auto& r : d.records()) closed |= r["method"] == "WS" && r["ws"] == "close";
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(d.desk->stop(SIGTERM), 0);
}
