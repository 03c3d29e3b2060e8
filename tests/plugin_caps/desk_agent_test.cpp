// Plugin agent runs through the real orvane-desk: the scripted agent peer as
// pi (its arguments and standard input recorded), events on the plugin
// channel, run ids that carry the plugin, and one run of the pinned pi CLI
// against the loopback model service.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/fake_model_api.hpp"
#include "support/peers.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::error_of;

// The event goes in as dumped text, so "out" holds a JSON string and not a nested object:
// {"type":"agent_end"} becomes the step {"out":"{\"type\":\"agent_end\"}"}.
json peer_out(const json& event) { return {{"out", event.dump()}}; }

// Fields other than the permissions are fixed, enabled and not quarantined among them, so two
// records differ only in their grants. A caller's {"agent"} becomes the array ["agent"]; an empty
// list has to be spelled json::array(), because {} would give null.
json plugins_record(const json& permissions) {
  return {{"version", "1.0.0"}, {"enabled", true},         {"source", "local"},      {"permissions", permissions},
          {"quarantined", false}, {"lastError", nullptr}, {"installedAt", 1}};
}

// Each test gets its own home, desk process and page. SetUp writes the settings and the plugin
// records before the desk starts; a test then scripts the peer with conversation(), starts a run
// with start(), and reads the outcome through events_of() and records().
struct PluginAgentDesk : ::testing::Test {
  void SetUp() override {
    fs::create_directories(ws);
    fs::create_directories(bin);
    fs::create_symlink(testing_support::peer_program("agent_peer"), bin / "pi");
    fs::create_directories(home / ".orvane-desk");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the desk is started. The same holds for plugins.json below.
    std::ofstream(home / ".orvane-desk" / "settings.json") << json{{"piBin", (bin / "pi").string()}}.dump();
    // Two plugins hold the agent grant, so one can try to reach the other's run; the third holds
    // none and must be refused before anything else is looked at.
    std::ofstream(home / ".orvane-desk" / "plugins.json")
        << json{{"plugins",
                 {{"demo.agent", plugins_record({"agent"})},
                  {"demo.agent-two", plugins_record({"agent"})},
                  {"demo.plain", plugins_record(json::array())}}}}
               .dump();
    // The two peer variables name the same files that conversation() writes and records() reads.
    // Their contents may change while the desk runs, since only the paths are handed over here.
    desk = std::make_unique<testing_support::DeskProcess>(
        home.path(), std::map<std::string, std::string>{{"PI_CODING_AGENT_DIR", (home / "agent").string()},
                                                        {"ORVANE_PEER_CONVO", (home / "peer.convo").string()},
                                                        {"ORVANE_PEER_RECORD", (home / "peer.record").string()}});
    info = desk->wait_ready();
    // A fatal failure in SetUp keeps the test body from running, so no test uses an empty info or
    // a page that did not open.
    ASSERT_TRUE(info) << desk->stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
  }
  // One step a line, as compact JSON. Truncating drops the steps of an earlier run, so a test can
  // script a second run; the call has to come before the start() it is meant for.
  void conversation(const std::vector<json>& steps) {
    std::ofstream f(home / "peer.convo", std::ios::trunc);
    for (auto& s : steps) f << s.dump() << "\n";
  }
  // Reads one JSON value from each line. When the peer has recorded nothing and the file does not
  // exist, the loop never runs and the result is empty, which callers check before taking rec[0].
  std::vector<json> records() {
    std::vector<json> got;
    std::ifstream f(home / "peer.record");
    for (std::string line; std::getline(f, line);) got.push_back(json::parse(line));
    return got;
  }
  // The extra keys are laid over the defaults: {"engine": "codex"} replaces pi, while
  // {"sessionId": "old"} is added. The reply is returned as it came, so refusals can be read from
  // it too.
  json start(const json& extra) {
    json args{{"pluginId", "demo.agent"}, {"engine", "pi"}, {"prompt", "look"}, {"workspacePath", ws.string()}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return page->call("plugin_agent_start", args);
  }
  // The run's events on every channel until its end on the plugin channel.
  std::vector<json> events_of(const std::string& run_id) {
    std::vector<json> got;
    for (;;) {
      // A null event ends the collection without an end event, so a run that stalls shows up in
      // the caller's check of events.back().
      auto e = page->next_run_event(run_id, 30);
      if (e.is_null()) break;
      got.push_back(e);
      // Only an end on the plugin channel stops the loop. A "done" on another channel is kept and
      // reading goes on, which lets the caller notice events that came out in the wrong place.
      if (e["stream"] == "plugin-agent://event" && (e["kind"] == "done" || e["kind"] == "error")) break;
    }
    return got;
  }

  // The declaration order matters: ws and bin are computed from home, and destruction runs
  // backwards, so the page and the desk are gone before the scratch directory is.
  testing_support::ScratchDir home{"plugin-agent"};
  fs::path ws = home / "ws";
  fs::path bin = home / "bin";
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<testing_support::BridgePage> page;
};

// One whole turn. The first step holds the peer back until the prompt has arrived; then come one
// text delta and an agent_end whose last message stopped normally, which the run has to report as
// "done".
const std::vector<json> kTurn = {
    {{"await", {{"type", "prompt"}}}},
    peer_out({{"type", "message_update"}, {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "seen"}}}}),
    peer_out({{"type", "agent_end"}, {"messages", {{{"role", "assistant"}, {"stopReason", "stop"}}}}}),
    {{"stdin_lines", "rest"}}};

TEST_F(PluginAgentDesk, ARunOfItsOwnOnThePluginChannel) {
  conversation(kTurn);
  // 32 hexadecimal digits in both cases. The run id expected below repeats them unchanged, so the
  // desk may not lower the case of an id it was given.
  const std::string request = "0123456789ABCDEF0123456789abcdef";
  auto started = start({{"requestId", request}, {"readOnly", true}, {"sessionId", "s-1"}});
  ASSERT_EQ(error_of(started), "<ok>") << started.dump();
  const std::string run_id = "pa-demo.agent-" + request;
  EXPECT_EQ(started["payload"]["runId"], run_id);
  auto events = events_of(run_id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "done") << json(events).dump();
  // events_of() gathers from every channel, so this fails if any event of a plugin run shows up on
  // another one.
  for (auto& e : events) EXPECT_EQ(e["stream"], "plugin-agent://event") << e.dump();

  auto rec = records();
  ASSERT_FALSE(rec.empty());
  auto args = rec[0]["args"].get<std::vector<std::string>>();
  auto at = [&](const std::string& flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? std::string("<none>") : *(it + 1);
  };
  // The read-only request has to reach the program as a list of tools that leaves out writing and
  // running commands.
  EXPECT_EQ(at("--tools"), "read,grep,find,ls") << json(args).dump();
  EXPECT_EQ(at("--session"), "s-1") << json(args).dump();

  // Ended: its own id answers false, another plugin's id the ownership text.
  EXPECT_EQ(page->call("plugin_agent_interrupt", {{"pluginId", "demo.agent"}, {"runId", run_id}})["payload"], false);
  auto theirs = page->call("plugin_agent_interrupt", {{"pluginId", "demo.agent-two"}, {"runId", run_id}});
  EXPECT_EQ(error_of(theirs), "demo.agent-two: run id \"" + run_id + "\" not owned by this plugin");

  // A fresh id is lower-case hexadecimal.
  conversation(kTurn);
  // No requestId is sent, so the desk has to make one up.
  auto fresh = start(json::object());
  ASSERT_EQ(error_of(fresh), "<ok>") << fresh.dump();
  std::string id = fresh["payload"]["runId"];
  ASSERT_EQ(id.size(), std::string("pa-demo.agent-").size() + 32) << id;
  // "pa-demo.agent-" is 14 characters long, so the search begins at the first digit of the id, and
  // the whole is 14 + 32 = 46 characters.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 14), std::string::npos) << id;
  // Lets the second run reach its end before the fixture is taken down; its events are not
  // examined.
  events_of(id);
}

TEST_F(PluginAgentDesk, RefusalsAndALiveRun) {
  // The peer waits for a line that never comes: the run stays live.
  conversation({{{"await", {{"type", "prompt"}}}}, {{"await", {{"type", "never"}}}}});
  const std::string request = "ffffffffffffffffffffffffffffffff";
  ASSERT_EQ(error_of(start({{"requestId", request}})), "<ok>");
  // The same request id gives the same run id, and that run is still live because its peer is
  // waiting.
  EXPECT_EQ(error_of(start({{"requestId", request}})), "run id already active");
  const std::string run_id = "pa-demo.agent-" + request;
  // A refused interrupt must leave the run alone: the owner's own interrupt, next, still answers
  // true, where an ended run would answer false.
  EXPECT_EQ(error_of(page->call("plugin_agent_interrupt", {{"pluginId", "demo.agent-two"}, {"runId", run_id}})),
            "demo.agent-two: run id \"" + run_id + "\" not owned by this plugin");
  EXPECT_EQ(page->call("plugin_agent_interrupt", {{"pluginId", "demo.agent"}, {"runId", run_id}})["payload"], true);

  EXPECT_EQ(error_of(start({{"engine", "claude"}, {"readOnly", true}})),
            "engine claude does not support isolated plugin read-only runs; only Pi and audited local Codex planning "
            "are supported");
  EXPECT_EQ(error_of(start({{"requestId", "abc"}})), "requestId must contain exactly 32 ASCII hexadecimal characters");
  EXPECT_EQ(error_of(start({{"pluginId", "demo.plain"}})), "demo.plain: missing agent grant");
  // The run belongs to another plugin as well, yet the answer names the grant, so the grant is
  // checked before the ownership.
  EXPECT_EQ(error_of(page->call("plugin_agent_interrupt", {{"pluginId", "demo.plain"}, {"runId", run_id}})),
            "demo.plain: missing agent grant");

  // A read-only Codex run reaches the engine core (its mode, no session) and
  // meets the refusal of this platform there.
  const std::string refusal = "Codex read-only planning currently requires a fresh local macOS session without computer use";
  auto codex = start({{"engine", "codex"}, {"readOnly", true}, {"sessionId", "old"}});
  // The refusal may come as an event of a started run or as the answer to the start itself. Both
  // ways have to carry the same text.
  if (error_of(codex) == "<ok>") {
    auto events = events_of(codex["payload"]["runId"]);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["kind"], "error") << json(events).dump();
    EXPECT_EQ(events.back()["data"], refusal) << json(events).dump();
  } else {
    EXPECT_EQ(error_of(codex), refusal);
  }
}

// The pinned pi CLI itself, read-only, against the loopback model service.
TEST(PluginAgentRealPi, AReadOnlyRun) {
  auto cli = testing_support::pinned_cli("pi");
  // Without the pinned CLI, or when the desk would refuse it, the test is skipped and does not
  // fail.
  if (!cli) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("pi");
  if (auto why = testing_support::pinned_cli_refused_by_desk()) ORVANE_SKIP_WITHOUT_PEER() << *why;
  json reply = {{"blocks", json::array({json{{"text", "Nothing to change."}}})},
                {"usage", {{"input_tokens", 9}, {"output_tokens", 3}}}};
  // Declared before the desk, so the service is still there until the desk process has gone.
  testing_support::FakeModelApi model(json{{"replies", json::array({reply})}});
  testing_support::ScratchDir home{"plugin-agent-real"};
  fs::create_directories(home / "ws");
  // The models are written to the directory that PI_CODING_AGENT_DIR names below, where the
  // "fake/m" of the start request is resolved.
  testing_support::write_pi_fake_models(home / "agent", model);
  fs::create_directories(home / ".orvane-desk");
  std::ofstream(home / ".orvane-desk" / "settings.json") << json{{"piBin", cli->string()}}.dump();
  std::ofstream(home / ".orvane-desk" / "plugins.json")
      << json{{"plugins", {{"demo.agent", plugins_record({"agent"})}}}}.dump();
  testing_support::DeskProcess desk(home.path(), {{"PI_CODING_AGENT_DIR", (home / "agent").string()}});
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  auto started = page->call("plugin_agent_start", {{"pluginId", "demo.agent"}, {"engine", "pi"}, {"prompt", "look"},
                                                   {"workspacePath", (home / "ws").string()}, {"model", "fake/m"},
                                                   {"readOnly", true}});
  ASSERT_EQ(error_of(started), "<ok>") << started.dump();
  std::string run_id = started["payload"]["runId"];
  auto events = page->run_events(run_id, "plugin-agent://event");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "done") << json(events).dump();
  // The text may arrive in any number of deltas, so the pieces are joined before comparing.
  std::string text;
  for (auto& e : events)
    if (e["kind"] == "delta") text += e["data"].get<std::string>();
  EXPECT_EQ(text, "Nothing to change.");
  // Shows that the CLI really asked the loopback service for its answer.
  EXPECT_FALSE(model.model_requests().empty());
}

}  // namespace
