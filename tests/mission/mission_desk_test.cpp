// Mission runs through the real application: the scripted agent installed as
// Antigravity (a run per turn) in the test HOME's tool folder and as qodercli
// (a session run speaking ACP), the window's command channel, and the two
// event channels a mission run and a chat run report on.
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/acp/acp_support.hpp"
#include "e2e/engine_desk.hpp"

namespace mission_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using e2e::error_of;
using testing_support::process_gone;
using testing_support::wait_gone;

// Every run event of the runs, each with the name of the frame it came in, up
// to the final done or error of all of them.
std::map<std::string, std::vector<json>> events_of(testing_support::BridgePage& page, std::set<std::string> runs) {
  // Only ids in `runs` ever get a key here, so events of other runs are dropped even when they
  // share a frame with a wanted one.
  std::map<std::string, std::vector<json>> got;
  // `open` is a copy that shrinks as runs end, while `runs` stays whole: an event that comes after
  // a run's own done is still kept while another run is open, and would then show up in `back()`.
  std::set<std::string> open = runs;
  auto take = [&](const json& frame) {
    if (frame["type"] != "event" || !frame["payload"].is_array()) return;
    for (auto e : frame["payload"]) {
      const std::string id = e.value("runId", "");
      if (!runs.contains(id)) continue;
      // The frame's name is known only here, so it is stored in the event itself; `streams` reads
      // it back later.
      e["stream"] = frame["name"];
      // The kind has to be read before the next line moves the event away.
      if (e["kind"] == "done" || e["kind"] == "error") open.erase(id);
      got[id].push_back(std::move(e));
    }
  };
  for (auto& f : page.events) take(f);
  // Clearing also throws away buffered events of runs not asked for. Runs that overlap must
  // therefore be collected in one call, since a second call could wait for a done that is already
  // gone.
  page.events.clear();
  while (!open.empty()) take(page.read(30));
  return got;
}

// Comparing this set with a single name proves both that events came on that channel and that none
// came on another.
std::set<std::string> streams(const std::vector<json>& events) {
  std::set<std::string> out;
  for (auto& e : events) out.insert(e["stream"].get<std::string>());
  return out;
}

class MissionDesk : public e2e::EngineDesk {
 protected:
  MissionDesk() : EngineDesk("agy") {}
  // Keys in `extra` replace the defaults one by one. A null value is sent as null, not left out,
  // and without a `runId` in `extra` the request carries none.
  json start(const json& extra) {
    json args = {{"engine", "agy"}, {"workspacePath", ws.string()}, {"prompt", "do the mission"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return page->call("mission_agent_start", args);
  }
  json interrupt(const std::string& run_id) { return page->call("mission_agent_interrupt", {{"runId", run_id}}); }
  // The conversation of a turn that ends at once, and of one that runs until stopped.
  std::vector<json> quick_turn() {
    return {e2e::out({{"type", "init"}, {"conversation_id", "conv-m"}}),
            e2e::out({{"type", "step_update"}, {"step_update", {{"text_delta", "working"}}}}),
            e2e::out({{"type", "result"}, {"result", {{"status", "success"}}}})};
  }
  // There is no result line, so the turn does not finish by itself while it sleeps. The grandchild
  // is there to show whether a stop reaches the whole process tree.
  std::vector<json> long_turn() {
    return {{{"grandchild", 60000}}, e2e::out({{"type", "init"}, {"conversation_id", "conv-l"}}), {{"sleep", 60000}}};
  }
  // The process of the latest start and its grandchild, once both are recorded.
  std::pair<long, long> latest_processes() {
    // Polls up to 500 times with 10 ms pauses, about five seconds, because the processes write
    // their records some time after the start is answered.
    for (int i = 0; i < 500; ++i) {
      auto recs = records();
      // Scans from the newest record back, so an earlier start cannot be picked. The grandchild's
      // record must directly follow its parent's: with records {pid}, {grandchild}, k is 1 and the
      // pair comes from 0 and 1. No records means no pass at all.
      for (std::size_t k = recs.size(); k-- > 0;)
        if (recs[k].contains("grandchild") && k > 0 && recs[k - 1].contains("pid"))
          return {recs[k - 1]["pid"].get<long>(), recs[k]["grandchild"].get<long>()};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Zeros mean the wait ran out. Callers assert on this before using the values as process ids.
    return {0, 0};
  }
};


TEST_F(MissionDesk, EventsGoToTheMissionChannelBesideAChat) {
  conversation(quick_turn());
  auto mission = start(json::object());
  ASSERT_EQ(error_of(mission), "<ok>");
  const std::string run_id = mission["payload"]["runId"];
  // No run id was sent, so the desk made one: the 8 characters of "mission-" and 36 more.
  EXPECT_EQ(run_id.size(), 44u);
  EXPECT_TRUE(run_id.starts_with("mission-")) << run_id;
  auto chat = send({{"runId", "chat-beside"}});
  ASSERT_EQ(error_of(chat), "<ok>");

  // Both runs are collected together because their events may be interleaved in the page's buffer.
  auto got = events_of(*page, {run_id, "chat-beside"});
  EXPECT_EQ(streams(got[run_id]), (std::set<std::string>{"mission-agent://event"})) << json(got[run_id]).dump();
  EXPECT_EQ(got[run_id].back()["kind"], "done");
  EXPECT_GE(got[run_id].size(), 3u);
  EXPECT_EQ(streams(got["chat-beside"]), (std::set<std::string>{"engine://event"}));
  EXPECT_EQ(got["chat-beside"].back()["kind"], "done");

  // The tool list reaches the engine core as given: absent runs, an empty one is its refusal.
  conversation(quick_turn());
  auto free_run = start({{"runId", "mission-free"}, {"allowedTools", nullptr}});
  ASSERT_EQ(error_of(free_run), "<ok>");
  // A run id given by the caller comes back unchanged.
  EXPECT_EQ(free_run["payload"], (json{{"runId", "mission-free"}, {"sessionId", nullptr}}));
  events_of(*page, {"mission-free"});
  EXPECT_EQ(error_of(start({{"runId", "mission-none"}, {"allowedTools", json::array()}})),
            "tool constraints must not be empty");
}

TEST_F(MissionDesk, InterruptStopsTheTreeAndRefusalsComeFirst) {
  conversation(long_turn());
  ASSERT_EQ(error_of(start({{"runId", "mission-1"}})), "<ok>");
  // Waiting for both records ensures that the run is really up, which the "already active" case
  // below depends on.
  auto [pid, grandchild] = latest_processes();
  ASSERT_NE(grandchild, 0);

  struct Case {
    std::string command;
    json run_id;
    std::string expected;
  };
  // The prefix is compared exactly, capitals and leading blanks included. "mission- x" passes that
  // check and fails the next one, hence its different message. Quotes, backslashes and newlines of
  // a refused id appear escaped in the text.
  const Case cases[] = {
      {"start", "Mission-1", "run id \"Mission-1\" is not a mission run id"},
      {"start", "x\"y\\z\nw", "run id \"x\\\"y\\\\z\\nw\" is not a mission run id"},
      {"start", "mission- x", "invalid run id"},
      {"start", "mission-1", "run id already active"},
      {"interrupt", "chat-1", "run id \"chat-1\" not owned by the mission workbench"},
      {"interrupt", " mission-1", "run id \" mission-1\" not owned by the mission workbench"},
  };
  for (auto& c : cases) {
    auto r = c.command == "start" ? start({{"runId", c.run_id}}) : interrupt(c.run_id);
    EXPECT_EQ(error_of(r), c.expected) << c.run_id.dump();
  }
  // None of the refused calls, the repeated start of "mission-1" among them, may have disturbed
  // the running mission.
  EXPECT_FALSE(process_gone(pid));

  auto stopped = interrupt("mission-1");
  ASSERT_EQ(error_of(stopped), "<ok>");
  EXPECT_EQ(stopped["payload"], true);
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_TRUE(wait_gone(grandchild));
  // Returns only after a done or error, so this also shows that an interrupted run still gets a
  // final event.
  auto got = events_of(*page, {"mission-1"});
  EXPECT_EQ(streams(got["mission-1"]), (std::set<std::string>{"mission-agent://event"}));
  // Interrupting an ended run is no error but answers false. The run may stay registered briefly
  // after its last event, so this retries for about four seconds.
  bool second_false = false;
  for (int i = 0; i < 200 && !second_false; ++i) {
    second_false = interrupt("mission-1")["payload"] == false;
    if (!second_false) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(second_false);
}

TEST_F(MissionDesk, AChatRunIsNeverTheWorkbenchs) {
  conversation(long_turn());
  ASSERT_EQ(error_of(send({{"runId", "chat-long"}, {"sessionId", "mission-sess"}})), "<ok>");
  auto [pid, grandchild] = latest_processes();
  ASSERT_NE(pid, 0);
  EXPECT_EQ(error_of(interrupt("chat-long")), "run id \"chat-long\" not owned by the mission workbench");
  // Its session id has the prefix, but only run ids are the workbench's.
  auto r = interrupt("mission-sess");
  ASSERT_EQ(error_of(r), "<ok>");
  EXPECT_EQ(r["payload"], false);
  // A wrongly sent stop needs time to take effect; checking at once could pass although the
  // process was about to die.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(process_gone(pid));
  EXPECT_FALSE(process_gone(grandchild));
  // The run id goes in the `sessionId` field here, and the chat's own command does stop the run.
  ASSERT_EQ(error_of(page->call("interrupt_session", {{"sessionId", "chat-long"}})), "<ok>");
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_TRUE(wait_gone(grandchild));
}

TEST(MissionSessionDesk, AnAcpSessionRunReportsOnTheMissionChannel) {
  using namespace acp_test;
  testing_support::ScratchDir tools("mission-acp-tools");
  fs::create_directories(tools.path());
  auto qoder = tools / "qodercli";
  fs::copy_file(testing_support::peer_program("agent_peer"), qoder);
  fs::permissions(qoder, fs::perms::owner_all);
  {
    // The script lies beside the copied program under the same name plus ".convo", and is written
    // before the desk can start the agent.
    std::ofstream convo(qoder.string() + ".convo");
    // Each reply follows the request it answers, and the ids 1 to 4 follow the order of those
    // requests: initialize, new session, set mode, prompt.
    for (auto& s : std::vector<json>{
             await_method("initialize"), acp_test::out(result_line(1, {})), await_method("session/new"),
             acp_test::out(result_line(2, {{"sessionId", "qd-m"}})), await_method("session/set_mode"),
             acp_test::out(result_line(3, {})), await_method("session/prompt"),
             acp_test::out(update_line({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", "Done"}}}})),
             acp_test::out(result_line(4, {{"stopReason", "end_turn"}})), rest()})
      convo << s.dump() << "\n";
  }
  testing_support::ScratchDir home("mission-acp");
  fs::create_directories(home / "ws");
  // The settings must exist before the desk starts; they point it at the copied agent.
  testing_support::write_file(home / ".orvane-desk/settings.json", json{{"qoderBin", qoder.string()}}.dump());
  testing_support::DeskProcess desk(home.path());
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  auto r = page->call("mission_agent_start", {{"engine", "qoder"},
                                             {"workspacePath", (home / "ws").string()},
                                             {"prompt", "hi"},
                                             {"runId", "mission-qd"}});
  ASSERT_EQ(error_of(r), "<ok>");
  auto got = events_of(*page, {"mission-qd"});
  // Joining the kinds checks order and count at once: a second delta or a missing session event
  // would change the string.
  std::string kinds;
  for (auto& e : got["mission-qd"]) kinds += e["kind"].get<std::string>() + " ";
  EXPECT_EQ(kinds, "session delta done ");
  EXPECT_EQ(streams(got["mission-qd"]), (std::set<std::string>{"mission-agent://event"}));
}

}  // namespace mission_test
