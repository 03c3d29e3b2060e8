// A chat with Antigravity end to end: the real application, the scripted agent
// installed as `agy` in the test HOME's tool folder, the bridge's channel.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/engine_desk.hpp"

// Named: in a unity batch the names it takes in must not reach the files after it.
namespace agy_run_e2e {

using e2e::out;

namespace fs = std::filesystem;
using json = nlohmann::json;
using e2e::process_gone;
using testing_support::ScratchDir;

class AgyDesk : public e2e::EngineDesk {
 protected:
  AgyDesk() : EngineDesk("agy") {}
  fs::path agy = agent.path();
};

TEST_F(AgyDesk, ChatRunsEndToEnd) {
  conversation({{{"grandchild", 20000}},
                out({{"type", "init"}, {"conversation_id", "conv-7"}}),
                out({{"type", "step_update"}, {"step_update", {{"text_delta", "Hel"}}}}),
                {{"sleep", 30}},
                out({{"type", "step_update"}, {"step_update", {{"text_delta", "lo"}}}}),
                out({{"type", "step_update"}, {"tool_info", {{"name", "read_file"}, {"parameters", {{"path", "a.txt"}}}}}}),
                out({{"type", "step_update"}, {"tool_info", {{"name", "read_file"}, {"output", "text"}}}}),
                out({{"type", "result"},
                     {"result", {{"status", "success"}, {"conversation_id", "conv-7"}, {"usage", {{"input_tokens", 9}}}}}})});
  // Folders granted outside the workspaces: the workspace itself again, and another.
  fs::create_directories(home / "granted");
  {
    SQLite::Database db((desk.app_home() / "app.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement insert(db, "INSERT INTO granted_roots(path, granted_at) VALUES(?1, ?2)");
    for (auto [path, at] : {std::pair{ws.string(), 1}, std::pair{(home / "granted").string(), 2}}) {
      insert.bind(1, path);
      insert.bind(2, at);
      insert.exec();
      insert.reset();
    }
  }
  auto answer = send({{"runId", "agy-run-1"}, {"model", "gemini-3-pro-high"}, {"effort", "low"}, {"prompt", "-list"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["payload"], (json{{"runId", "agy-run-1"}, {"sessionId", nullptr}}));

  auto events = run_events("agy-run-1");
  std::vector<std::string> kinds;
  for (auto& e : events) kinds.push_back(e["kind"]);
  ASSERT_EQ(kinds, (std::vector<std::string>{"launch", "session", "delta", "delta", "message", "message", "usage", "done"}))
      << json(events).dump();
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["seq"], i + 1);
    EXPECT_EQ(events[i]["engine"], "agy");
  }
  EXPECT_EQ(events[0]["data"], (json{{"model", "gemini-3-pro-high"}, {"effort", "low"}}));
  EXPECT_EQ(events[0]["sessionId"], nullptr);
  EXPECT_EQ(events[1]["data"], "conv-7");
  EXPECT_EQ(events[1]["sessionId"], "conv-7");
  EXPECT_EQ(events[2]["data"], "Hel");
  EXPECT_EQ(events[4]["data"], (json{{"role", "tool"}, {"text", "read_file"}, {"path", "a.txt"}, {"args", {{"path", "a.txt"}}}}));
  EXPECT_EQ(events[5]["data"], (json{{"role", "tool"}, {"text", "read_file"}, {"result", "text"}, {"patch", true}}));
  EXPECT_EQ(events[6]["data"], (json{{"input_tokens", 9}}));
  // The first delta to the tool call, as the desk saw them: the agent pauses
  // 30 ms between the two, but a desk that reads the first line late under load
  // sees them closer together, so the span is checked against the stamps of the
  // two events (each rounded to the millisecond). A desk that reads both lines
  // in one read sees no time between them: a generation of 0 ms is not told.
  auto span = events[4]["ts"].get<std::int64_t>() - events[2]["ts"].get<std::int64_t>();
  if (!events[6].contains("genMs"))
    EXPECT_LE(span, 1) << "no genMs for a generation of " << span << " ms: " << events[6].dump();
  else
    EXPECT_LE(std::abs(events[6]["genMs"].get<std::int64_t>() - span), 2) << events[6].dump() << " span " << span;
  EXPECT_EQ(events[7]["data"], (json{{"usage", {{"input_tokens", 9}}}}));
  EXPECT_FALSE(events[7].contains("genMs"));
  for (auto& e : events) EXPECT_FALSE(e.contains("genMs") && e["kind"] != "usage") << e.dump();

  auto rec = records();
  ASSERT_GE(rec.size(), 2u);
  EXPECT_EQ(rec[0]["args"], (json{"--output-format", "stream-json", "--print-timeout", "60m", "--disable-slash-commands",
                                  "--mode", "accept-edits", "--model", "gemini-3-pro-high", "--add-dir", ws.string(),
                                  "--add-dir", (home / "granted").string(), "--print", " -list"}));
  EXPECT_EQ(rec[0]["cwd"], fs::canonical(ws).string());
  auto path = rec[0]["env"]["PATH"].get<std::string>();
  EXPECT_NE(path.find((home / ".local" / "bin").string()), std::string::npos) << path;
  EXPECT_NE(path.find("/usr/local/bin"), std::string::npos) << path;
  auto grandchild = rec[1]["grandchild"].get<long>();
  for (int i = 0; i < 1000 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_gone(grandchild));

  // The next turns: each mode, the conversation resumed, the run id free again.
  conversation({out({{"type", "result"}, {"status", "success"}})});
  struct Turn {
    json extra;
    std::vector<std::string> middle;  // after the fixed head, before "--print"
  };
  std::vector<Turn> turns{
      // Without an effort, launch preparation's default ("high") is passed on.
      {{{"permission", "plan"}, {"sessionId", "conv-7"}},
       {"--mode", "plan", "--effort", "high", "--add-dir", ws.string(), "--add-dir", (home / "granted").string(),
        "--conversation", "conv-7"}},
      {{{"permission", "bypass"}, {"model", "gemini-3-flash"}, {"effort", "HIGH"}},
       {"--dangerously-skip-permissions", "--model", "gemini-3-flash", "--effort", "high", "--add-dir", ws.string(),
        "--add-dir", (home / "granted").string()}},
  };
  for (std::size_t i = 0; i < turns.size(); ++i) {
    auto extra = turns[i].extra;
    extra["runId"] = "agy-run-1";
    // `done` goes out when the result line is read; the id is free once the
    // agent has exited and its reader let go, a moment later under load.
    auto a = send(extra);
    for (int wait = 0; wait < 1000 && a["ok"] != true && a["error"] == "run id already active"; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      a = send(extra);
    }
    ASSERT_EQ(a["ok"], true) << a.dump();
    auto evs = run_events("agy-run-1");
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back()["kind"], "done") << json(evs).dump();
    auto r = records();
    std::vector<std::string> expected{"--output-format", "stream-json", "--print-timeout", "60m", "--disable-slash-commands"};
    expected.insert(expected.end(), turns[i].middle.begin(), turns[i].middle.end());
    expected.insert(expected.end(), {"--print", "hi"});
    EXPECT_EQ(r.back()["args"], json(expected)) << i;
  }
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

TEST_F(AgyDesk, AProgramThatCannotStart) {
  // An override naming a file without execute permission.
  auto bad = home / "tools" / "agy-noexec";
  testing_support::write_file(bad, "#!/bin/sh\n");
  ::chmod(bad.c_str(), 0644);
  auto record = page->call("get_app_settings")["payload"];
  record["agyBin"] = bad.string();
  auto set = page->call("update_app_settings", {{"settings", record}});
  ASSERT_EQ(set["ok"], true) << set.dump();
  for (int i = 0; i < 2; ++i) {  // the run id is free again after the failure
    auto r = send({{"runId", "agy-bad"}});
    ASSERT_EQ(r["ok"], false) << r.dump();
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("failed to spawn " + bad.string() + ": ")) << r.dump();
  }
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

}  // namespace agy_run_e2e
