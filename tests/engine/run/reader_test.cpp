// Per-turn runs against the scripted agent: the process start, the output
// reader's loop and the end of a run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "engine/adapters.hpp"
#include "engine/agents/agy/adapter.hpp"
#include "engine/agents/codex/adapter.hpp"
#include "engine/run/decisions.hpp"
#include "engine/start_run.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/reader.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/spawn.hpp"
#include "engine/support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace engine;
using engine_test::Recorder;
using nlohmann::ordered_json;

namespace engine_test {

// Another engine's adapter reading the lines, with Codex's usage follower: a
// Codex run as its reader sees it, fed by the scripted agent.
class WithCodexUsage : public codex::CodexAdapter {
 public:
  // Takes over the adapter that parses the lines. Everything else, the usage follower included,
  // comes from the Codex base class.
  explicit WithCodexUsage(std::unique_ptr<EngineAdapter> lines) : lines_(std::move(lines)) {}
  void parse_output_line(std::string_view line, std::vector<EngineRecord>& out) const override {
    lines_->parse_output_line(line, out);
  }

 private:
  std::unique_ptr<EngineAdapter> lines_;
};

// The scripted agent installed as `agy` in a tool folder, with its conversation.
struct PeerAgent {
  // First among the members because the program and workspace paths below are built from it.
  testing_support::ScratchDir dir{"agy-peer"};
  std::string engine = "agy";
  // Kept apart from `engine` so that a run can be registered as one engine while its command and
  // output follow another; RolloutTurn uses this.
  std::string adapter_engine = "agy";  // whose adapter builds the command and reads the lines
  fs::path program = dir / "bin" / "agy";
  fs::path workspace = dir / "ws";
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // Events pass through the sink before they reach the recorder, which is why kinds_and_data
  // flushes it first.
  std::shared_ptr<event_sink::EventSink> sink = event_sink::engine_event_sink(recorder);
  // The registry, task slot and cancel flag are shared with the launched run, so a test can watch
  // and steer it from outside.
  std::shared_ptr<Registries> reg = std::make_shared<Registries>();
  std::shared_ptr<TaskSlot> slot = std::make_shared<TaskSlot>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::string run_id = "run-peer";
  // Changes the finished command just before the launch, for settings that a LaunchRequest is not
  // used for here.
  std::function<void(EngineCommand&)> adjust;
  bool codex_usage = false;  // the reader follows the usage Codex writes beside its output

  // Writes the script next to the program as "<program>.convo", one JSON step per line. The peer
  // is linked under the engine's name, so each test has its own script and record beside its own
  // link.
  explicit PeerAgent(const std::vector<ordered_json>& convo) {
    fs::create_directories(program.parent_path());
    fs::create_directories(workspace);
    fs::create_symlink(testing_support::peer_program("agent_peer"), program);
    std::ofstream f(program.string() + ".convo");
    for (auto& step : convo) f << step.dump() << "\n";
  }

  // Plays another engine: its adapter builds the command and the peer takes its name.
  void become(const std::string& name) {
    // The script moves along with the program because it is found by the program's path. For the
    // same reason this must happen before start, and records() then follows the new name.
    auto renamed = program.parent_path() / name;
    fs::rename(program, renamed);
    fs::rename(program.string() + ".convo", renamed.string() + ".convo");
    program = renamed;
    engine = adapter_engine = name;
  }

  // Builds the launch as a real run would and returns the session id the command already carries,
  // if it has one. A failure to build the command goes back to the caller through TRY.
  util::Result<std::optional<std::string>> start(LaunchRequest request = {}) {
    if (request.prompt.empty()) request.prompt = "hello";
    request.workspace = workspace;
    PerTurnLaunch l;
    l.engine = engine;
    l.run_id = run_id;
    l.workspace_path = workspace.string();
    l.program = program.string();
    l.adapter = new_engine_adapter(adapter_engine);
    // The command comes from the plain adapter, before the wrapping below. The wrapper inherits
    // Codex's own command building, which does not suit the scripted lines.
    l.command = TRY(l.adapter->build_turn_command(request, program.string()));
    if (adjust) adjust(l.command);
    if (codex_usage) l.adapter = std::make_unique<WithCodexUsage>(std::move(l.adapter));
    l.model = request.model;
    l.effort = request.effort;
    l.display_model = request.model;
    l.display_effort = request.effort;
    l.sink = sink;
    l.registry = reg;
    l.cancel = cancel;
    l.task_slot = slot;
    return start_per_turn_process(std::move(l));
  }

  // Waits for the reader to end (its last step is the context's clean-up).
  bool wait_finished(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // The slot can still be empty, so the handle is checked before it is asked.
      if (auto t = slot->get(); t && t->finished()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Reads what the peer wrote about itself. The first record describes the start (pid, arguments,
  // folder, environment), and later ones come from the steps. No file yet gives an empty list.
  std::vector<ordered_json> records() {
    std::vector<ordered_json> out;
    std::ifstream f(program.string() + ".record");
    std::string line;
    while (std::getline(f, line)) out.push_back(ordered_json::parse(line));
    return out;
  }

  std::vector<std::pair<std::string, ordered_json>> kinds_and_data() {
    // Without the flush, events still queued in the sink would be missing from the copy.
    sink->flush();
    std::vector<std::pair<std::string, ordered_json>> out;
    for (auto& e : recorder->events()) out.emplace_back(e["kind"], e["data"]);
    return out;
  }
};

// Gone, or a zombie waiting for the reaper.
inline bool process_gone(pid_t pid) { return testing_support::process_gone(pid); }

// A killed process does not vanish at once, so tests poll for it instead of checking a single
// time.
inline bool wait_gone(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace engine_test

using engine_test::PeerAgent;

namespace {

// A conversation step that prints one agent event.
ordered_json out(const ordered_json& event) { return {{"out", event.dump()}}; }
const ordered_json kInitEvent = {{"type", "init"}, {"conversation_id", "conv-1"}};
const ordered_json kSuccessEvent = {{"type", "result"}, {"status", "success"}, {"conversation_id", "conv-1"}};
// Constants in one file are initialised in the order they are written, so the events must stand
// above the steps built from them.
const ordered_json kInit = out(kInitEvent);
const ordered_json kSuccess = out(kSuccessEvent);

using Events = std::vector<std::pair<std::string, ordered_json>>;

}  // namespace

TEST(RunEnd, EndsOfARunOverPeerConversations) {
  // 16 * 1024 * 1024 is 16777216 bytes, the longest line the reader accepts; one byte more ends
  // the run with an error.
  const std::string big(16 * 1024 * 1024, 'a');
  struct Case {
    const char* name;
    std::vector<ordered_json> convo;
    Events expected;  // the run's events after the session event (if any)
  };
  // Exit 0 alone is not success: without JSON output it is an error, after some it is "done" with
  // null usage. An error the engine reported itself stays the only one, whatever the exit code and
  // standard error add. Without such a report, the error text joins the exit status with the tail
  // of standard error, or of the non-JSON output. Keys are masked in the warning and in the error
  // alike.
  std::vector<Case> cases{
      {"exit 0 without output", {{{"exit", 0}}}, {{"error", "agy exited with status exit code: 0"}}},
      {"exit 2 with a key on stderr",
       {{{"err", "auth sk-Abc_12-3 rejected\n"}}, {{"exit", 2}}},
       {{"warn", "engine stderr: auth *** rejected"}, {"error", "agy exited with status exit code: 2: auth *** rejected"}}},
      {"death by signal", {kInit, {{"signal", 9}}}, {{"error", "agy exited with status signal: 9"}}},
      {"engine already failed",
       {kInit, out({{"type", "error"}, {"message", "quota exhausted"}}), {{"err", "trace\n"}}, {{"exit", 1}}},
       {{"error", "quota exhausted"}}},
      {"exit 0 after JSON output", {kInit, {{"exit", 0}}}, {{"done", {{"usage", nullptr}}}}},
      {"last line without a newline",
       {kInit, {{"raw", ordered_json{{"type", "result"}, {"usage", {{"output_tokens", 1}}}}.dump()}}},
       {{"usage", {{"output_tokens", 1}}}, {"done", {{"usage", {{"output_tokens", 1}}}}}}},
      {"line of exactly 16 MiB", {{{"bytes", big.size()}}, kSuccess}, {{"done", {{"usage", nullptr}}}}},
      {"line of 16 MiB and one byte",
       {{{"bytes", big.size() + 1}}, kSuccess},
       {{"error", "agy emitted a line over 16 MiB without a newline; run terminated"}}},
      {"non-JSON output is the error's tail", {{{"out", "plain words"}}, {{"exit", 4}}},
       {{"error", "agy exited with status exit code: 4: plain words"}}},
      {"invalid stderr line then more output",
       {{{"err_hex", "6f6e65ff0a"}}, {{"err", "later\n"}}, kInit, {{"sleep", 50}}, {{"err", "last\n"}}, {{"exit", 3}}},
       {{"warn", "engine stderr: later\nlast"}, {"error", "agy exited with status exit code: 3: later\nlast"}}},
  };
  for (auto& c : cases) {
    // Each case has its own folder, registry and process, so no state carries over to the next
    // one.
    PeerAgent peer(c.convo);
    auto started = peer.start();
    ASSERT_TRUE(started) << c.name << ": " << started.error();
    ASSERT_TRUE(peer.wait_finished()) << c.name;
    auto events = peer.kinds_and_data();
    // Cases that send an init event also report a session; dropping it keeps the table to what
    // differs.
    if (!events.empty() && events.front().first == "session") events.erase(events.begin());
    EXPECT_EQ(events, c.expected) << c.name;
    EXPECT_TRUE(peer.reg->runs.empty()) << c.name;
  }
}

TEST(RunEnd, InterruptEndsWithDoneAndNullUsage) {
  PeerAgent peer({kInit, {{"sleep", 30000}}});
  ASSERT_TRUE(peer.start());
  // Waits until the agent is known to be running, so the interrupt hits a live run and not its
  // start.
  ASSERT_TRUE(peer.recorder->wait_kind("session"));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine::interrupt_session(peer.reg, peer.run_id));
  ASSERT_TRUE(peer.wait_finished());
  // The agent would sleep for 30 seconds, so ending within 10 means it was stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // A stop the user asked for ends in "done", although the agent was cut off. The same death
  // without a request is an error, as the signal case above shows.
  EXPECT_EQ(peer.kinds_and_data(), (Events{{"session", "conv-1"}, {"done", {{"usage", nullptr}}}}));
}

TEST(RunEnd, TheRunIdIsFreeWhenDoneArrivesWhileTheAgentStillEnds) {
  // The agent stays after its result line, as some do; long enough that a loaded
  // machine still finds it there when the id starts again.
  PeerAgent peer({kInit, kSuccess, {{"sleep", 2000}}});
  ASSERT_TRUE(peer.start());
  // The result line alone brings "done"; the process is still in its two-second sleep.
  ASSERT_TRUE(peer.recorder->wait_kind("done"));
  // The same id starts again at once, while the ending agent stays the
  // registry's (shutdown kills it with the rest).
  auto admitted = admit_run(*peer.reg, peer.run_id, RunHandles::placeholder(peer.run_id));
  EXPECT_TRUE(admitted) << admitted.error();
  // Taken from the peer's own record, because looking up the run id now finds the new placeholder.
  const auto pid = static_cast<std::uint32_t>(peer.records().at(0)["pid"].get<pid_t>());
  {
    std::lock_guard lock(peer.reg->runs_mutex);
    // Searches by pid, since the ending agent is no longer filed under its run id.
    EXPECT_TRUE(std::ranges::any_of(peer.reg->runs, [&](const auto& e) { return e.second.pid == pid; }));
  }
  // The lock above sits in its own block so that it is released before this wait; the ending run
  // has to change the same table to finish.
  ASSERT_TRUE(peer.wait_finished());
  // The ended run's teardown leaves the next run's entry alone.
  auto next = registry::get_live_session(*peer.reg, peer.run_id);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->is_placeholder());
  std::lock_guard lock(peer.reg->runs_mutex);
  // Just the placeholder is left, so the old agent's entry did go away.
  EXPECT_EQ(peer.reg->runs.size(), 1u);
}

TEST(RunEnd, ResultErrorStopsTheAgentThatKeepsRunning) {
  PeerAgent peer({kInit, out({{"type", "result"}, {"status", "failed"}}), {{"sleep", 30000}}});
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.wait_finished());
  // The failed status becomes the error text. Killing the agent afterwards must not add a second
  // error.
  EXPECT_EQ(peer.kinds_and_data(), (Events{{"session", "conv-1"}, {"error", "failed"}}));
  auto pid = peer.records().at(0)["pid"].get<pid_t>();
  EXPECT_TRUE(engine_test::wait_gone(pid));
}

TEST(RunEnd, GrandchildHoldingStdoutCannotHoldTheRun) {
  // The grandchild inherits the output pipe and keeps it open for 20 seconds after the agent has
  // exited. A reader that waited for end of file would miss the 10-second limit below.
  PeerAgent peer({{{"grandchild", 20000}}, kInit, kSuccess});
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.wait_finished(std::chrono::seconds(10)));
  auto records = peer.records();
  ASSERT_GE(records.size(), 2u);
  auto grandchild = records.at(1)["grandchild"].get<pid_t>();
  EXPECT_EQ(peer.kinds_and_data(), (Events{{"session", "conv-1"}, {"done", {{"usage", nullptr}}}}));
  // The run's group went with its reader: the grandchild is ended too.
  bool gone = engine_test::wait_gone(grandchild);
  if (!gone) {
    // Adds the kernel's view of the process to the failure message, so its state and parent can be
    // seen.
    std::string t = testing_support::read_file("/proc/" + std::to_string(grandchild) + "/stat");
    ADD_FAILURE() << "grandchild " << grandchild << " peer " << records.at(0)["pid"] << " stat " << t;
  }
}

TEST(PerTurnStart, LocalProcessWorkspacePathAndNoStdin) {
  PeerAgent peer({{{"stdin", "all"}}, kSuccess});
  peer.adjust = [](EngineCommand& c) {
    c.command.env = platform::env::Environment{{"ORVANE_CHANNEL", "1"}};
    c.command.env_unset = {"HOME"};  // inherited, and dropped
  };
  auto started = peer.start();
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, std::nullopt);  // the agy command carries no session id
  {
    // The entry is a copy of the run's handles; the block drops it before the test waits for the
    // end.
    auto entry = registry::get_live_session(*peer.reg, peer.run_id);
    ASSERT_TRUE(entry);
    // The command did not ask to keep its input open, so there is no slot to write to. The peer
    // then reads an end of file at once, seen below as an empty string.
    EXPECT_FALSE(entry->stdin_slot);
    EXPECT_NE(entry->pid, 0u);
  }
  ASSERT_TRUE(peer.wait_finished());
  auto records = peer.records();
  ASSERT_EQ(records.size(), 2u);
  // The process reports its folder with links resolved, so the expected path must be resolved too.
  EXPECT_EQ(records[0]["cwd"], fs::canonical(peer.workspace).string());
  EXPECT_EQ(records[1]["stdin"], "");  // the null device
  auto path = records[0]["env"]["PATH"].get<std::string>();
  // The child gets the resolver's search path, not a plain copy of the parent's.
  EXPECT_EQ(path, resolve::default_path_value());
  EXPECT_EQ(records[0]["env"]["ORVANE_CHANNEL"], "1");
  EXPECT_FALSE(records[0]["env"].contains("HOME"));
}

TEST(PerTurnStart, ProgramThatCannotStart) {
  PeerAgent peer({});
  // The link has to go first: writing through it would overwrite the shared peer program it points
  // to.
  fs::remove(peer.program);
  testing_support::write_file(peer.program, "#!/bin/sh\n");
  ::chmod(peer.program.c_str(), 0644);
  auto staged = peer.dir / "staging-run";
  // The inner folder makes sure that the clean-up removes a whole tree and not just an empty
  // folder.
  fs::create_directories(staged / "inner");
  // Filled in by hand, so the command can carry a staging path and the launch has no task slot or
  // cancel flag.
  PerTurnLaunch l;
  l.engine = "agy";
  l.run_id = "run-fail";
  l.workspace_path = peer.workspace.string();
  l.program = peer.program.string();
  LaunchRequest request;
  request.prompt = "x";
  l.command = agy_turn_command(request, peer.program.string());
  l.command.staging_paths.push_back(staged);
  l.adapter = new_agy_adapter();
  l.sink = peer.sink;
  l.registry = peer.reg;
  auto r = start_per_turn_process(std::move(l));
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest is the system's own wording.
  EXPECT_TRUE(r.error().starts_with("failed to spawn " + peer.program.string() + ": ")) << r.error();
  // No reader ever ran, so the failed start itself must remove the staged files.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(peer.reg->runs.empty());
}

namespace {

// Appends one line to a file.
void append_line(const fs::path& file, const ordered_json& j) {
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the whole line is in the file
  // before the caller goes on.
  std::ofstream(file, std::ios::app) << j.dump() << "\n";
}

// The number marks the record, so a test can tell which lines were reported.
ordered_json usage_record(int n) { return {{"type", "token_usage_record"}, {"payload", {{"usage", {{"in", n}}}}}}; }

// One turn whose agent announces its session, then waits for a line on its
// input before it reports its result; `engine` decides whether rollouts count.
struct RolloutTurn {
  PeerAgent peer{{kInit, {{"stdin", "line"}}, out({{"type", "result"}, {"status", "success"}, {"usage", {{"out", 2}}}})}};
  // Lies under the Codex home, so the test needs a HOME of its own. The name ends in conv-1, the
  // conversation id the init event announces.
  fs::path file = paths::codex_home_dir() / "sessions" / "2026" / "rollout-2026-conv-1.jsonl";

  explicit RolloutTurn(std::string engine) {
    // Keeps a way to write to the agent, which go() needs to release it.
    peer.adjust = [](EngineCommand& c) { c.keep_stdin_open = true; };
    // Must be compared before the next line moves the name away. adapter_engine stays "agy", so
    // the scripted lines are still read by the agy adapter.
    peer.codex_usage = engine == "codex";
    peer.engine = std::move(engine);
    append_line(file, usage_record(0));  // written before the file is found: never reported
  }
  // The agent holds back its result until this line arrives, which lets a test put rollout lines
  // in place first.
  void go() { ASSERT_TRUE(registry::write_session_stdin(*peer.reg, peer.run_id, "go")); }
};

}  // namespace

// Run by the test below with a fresh HOME, whose Codex home the test writes into.
TEST(RolloutChild, DISABLED_CodexRunFollowsItsRollout) {
  RolloutTurn turn("codex");
  ASSERT_TRUE(turn.peer.start());
  ASSERT_TRUE(turn.peer.recorder->wait_kind("session"));
  // The reader finds the file on a tick after the session; from then on what
  // Codex appends arrives as usage events.
  int n = 1;
  while (!turn.peer.recorder->wait_kind("usage", std::chrono::milliseconds(50)) && n < 200) append_line(turn.file, usage_record(n++));
  // The loop above appends a record about every 50 ms and stops at the first usage event. Reaching
  // 200 means about ten seconds went by without one.
  ASSERT_LT(n, 200);
  // Written before the agent is released, so it is already in the file when the run ends.
  append_line(turn.file, {{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", {{"model_context_window", 4096}}}}}});
  turn.go();
  ASSERT_TRUE(turn.peer.wait_finished());
  auto events = turn.peer.kinds_and_data();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().first, "session");
  // Skips the first and the last event, which are checked on their own.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "usage");
    EXPECT_NE(events[i].second["in"], 0);  // the line from before the file was found stays out
  }
  // The drain before the final event saw the window; the final usage knows it.
  EXPECT_EQ(events.back(), (std::pair<std::string, ordered_json>{"done", {{"usage", {{"out", 2}, {"model_context_window", 4096}}}}}));
}

// The counterpart of the test above: the same file and the same lines, but the run is registered
// as agy. The DISABLED_ prefix keeps it out of normal runs; the test below starts it by name.
TEST(RolloutChild, DISABLED_OtherEnginesNeverReadRollouts) {
  RolloutTurn turn("agy");
  ASSERT_TRUE(turn.peer.start());
  ASSERT_TRUE(turn.peer.recorder->wait_kind("session"));
  append_line(turn.file, usage_record(1));
  append_line(turn.file, {{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", {{"model_context_window", 4096}}}}}});
  turn.go();
  ASSERT_TRUE(turn.peer.wait_finished());
  // The one usage event comes from the result line itself, and neither the appended record nor the
  // context window appears in it.
  EXPECT_EQ(turn.peer.kinds_and_data(),
            (Events{{"session", "conv-1"}, {"usage", {{"out", 2}}}, {"done", {{"usage", {{"out", 2}}}}}}));
}

TEST(RunEnd, RolloutUsageThroughTheReader) {
  testing_support::ScratchDir home("rollout-home");
  // The rollout file lies under HOME, so each child test runs with its own. Separate folders also
  // keep the first child's file out of the second's sight.
  EXPECT_TRUE(engine_test::run_in_fresh_home("RolloutChild.DISABLED_CodexRunFollowsItsRollout", home.path().string()));
  testing_support::ScratchDir other("rollout-home-agy");
  EXPECT_TRUE(engine_test::run_in_fresh_home("RolloutChild.DISABLED_OtherEnginesNeverReadRollouts", other.path().string()));
}

namespace {

// Picks out the input lines the peer recorded after its first message, which are the replies the
// run sent back.
std::vector<std::string> stdin_lines(const std::vector<ordered_json>& records) {
  std::vector<std::string> out;
  for (auto& r : records)
    if (r.contains("stdin_line")) out.push_back(r["stdin_line"]);
  return out;
}

std::vector<std::string> kinds(const Events& events) {
  std::vector<std::string> out;
  for (auto& [kind, data] : events) out.push_back(kind);
  return out;
}

}  // namespace

TEST(ClaudeTurn, ControlRequestsOverTheStandardInput) {
  const ordered_json init = {{"type", "system"}, {"subtype", "init"}, {"session_id", "cs-1"}};
  const ordered_json done = {{"type", "result"}, {"subtype", "success"}, {"session_id", "cs-1"},
                             {"usage", {{"input_tokens", 3}, {"output_tokens", 2}}}};
  // A request from the agent that may need an answer; the id is what a reply must name.
  auto request = [](std::string id, ordered_json inner) {
    return out({{"type", "control_request"}, {"request_id", id}, {"request", inner}});
  };
  // The peer takes the prompt, then sends an interrupt request, which gets no reply, and a Bash
  // request, which it waits on. It then asks a question and withdraws it before anyone answers.
  // The last step records whatever else arrives on its input, so an unwanted reply would show up
  // as a second line.
  PeerAgent peer({
          {{"stdin", "line"}},
          out(init),
          request("r-int", {{"subtype", "interrupt"}}),
          request("r-bash", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}),
          {{"await", {{"type", "control_response"}}}},
          request("r-ask", {{"subtype", "can_use_tool"}, {"tool_name", "AskUserQuestion"}, {"tool_use_id", "tu-q"},
                            {"input", {{"questions", ordered_json::array()}}}}),
          out({{"type", "control_cancel_request"}, {"request_id", "r-ask"}}),
          out(done),
          {{"stdin_lines", "rest"}},
      });
  peer.become("claude");
  LaunchRequest req;
  // A memory bot makes the run stage a server configuration, which the checks below follow from
  // its creation to its removal.
  req.memory_bot = "bot-1";
  auto started = peer.start(req);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(peer.wait_finished());
  auto records = peer.records();
  ASSERT_FALSE(records.empty());
  // The first message went whole, then exactly one reply: the denial of Bash
  // (the interrupt request and the question got none).
  ASSERT_TRUE(records[1].contains("mcp_config")) << records[1].dump();
  // Owner access only: the file names the command the agent will run.
  EXPECT_EQ(records[1]["mode"], "600");
  // The memory server is the running program itself started with other arguments, so the expected
  // command is this test's own binary.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(records[1]["mcp_config"],
            ordered_json({{"mcpServers",
                           {{"pallix-memory", {{"command", exe}, {"args", {"--memory-mcp", "--bot-id", "bot-1"}}}}}}})
                .dump());
  // The configuration goes by file; the arguments carry its path and not its text.
  for (auto& arg : records[0]["args"]) EXPECT_EQ(arg.get<std::string>().find("mcpServers"), std::string::npos);
  auto lines = stdin_lines(records);
  ASSERT_EQ(lines.size(), 1u) << ordered_json(lines).dump();
  auto reply = ordered_json::parse(lines[0]);
  EXPECT_EQ(reply["type"], "control_response");
  EXPECT_EQ(reply["response"]["request_id"], "r-bash");
  EXPECT_EQ(reply["response"]["response"]["behavior"], "deny");
  EXPECT_NE(reply["response"]["response"]["message"].get<std::string>().find("the Bash call was denied"),
            std::string::npos);
  auto events = peer.kinds_and_data();
  auto k = kinds(events);
  // Checks only that these kinds occur, not their order. "question_settled" comes from the
  // withdrawal, since nobody answered.
  for (auto kind : {"session", "question", "question_settled", "done"})
    EXPECT_NE(std::find(k.begin(), k.end(), kind), k.end()) << kind << " in " << ordered_json(k).dump();
  EXPECT_EQ(k.back(), "done");
  // The run's staged configuration is gone once the run has ended (other
  // tests' runs may stage theirs in the same folder meanwhile).
  const auto& args = records[0]["args"];
  // The path is the argument right after the flag, so both positions are checked before either is
  // read.
  auto staged = std::find(args.begin(), args.end(), "--mcp-config");
  ASSERT_NE(staged, args.end());
  ASSERT_NE(staged + 1, args.end());
  EXPECT_FALSE(fs::exists((staged + 1)->get<std::string>())) << *(staged + 1);
}

TEST(ClaudeTurn, QuestionWaitsForItsAnswer) {
  PeerAgent peer({
      {{"stdin", "line"}},
      out({{"type", "system"}, {"subtype", "init"}, {"session_id", "cs-q"}}),
      {{"out", R"({"type":"control_request","request_id":"r-ask","request":{"subtype":"can_use_tool",)"
                R"("tool_name":"AskUserQuestion","tool_use_id":"tu-q","input":{"questions":[{"question":"Which?"}]}}})"}},
      {{"await", {{"type", "control_response"}}}},
      out({{"type", "result"}, {"subtype", "success"}, {"session_id", "cs-q"}}),
      {{"stdin_lines", "rest"}},
  });
  peer.become("claude");
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.recorder->wait_kind("question"));
  // The question has been shown, but the agent must hear nothing until the user answers.
  EXPECT_TRUE(stdin_lines(peer.records()).empty());
  // Addressed by session id and request id, with the answers keyed by the question's text. The
  // script stops at its await step until this reply arrives, so the run cannot end without it.
  auto answered = answer_question(*peer.reg, "cs-q", "r-ask", ordered_json{{"Which?", "This one"}});
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(peer.wait_finished());
  auto lines = stdin_lines(peer.records());
  ASSERT_EQ(lines.size(), 1u) << ordered_json(lines).dump();
  auto reply = ordered_json::parse(lines[0]);
  EXPECT_EQ(reply["type"], "control_response");
  EXPECT_EQ(reply["response"]["subtype"], "success");
  EXPECT_EQ(reply["response"]["request_id"], "r-ask");
  EXPECT_EQ(reply["response"]["response"]["behavior"], "allow");
  // The answer travels back as an allowed tool call with changed input, so a bare "allow" would
  // lose it.
  EXPECT_TRUE(reply["response"]["response"].contains("updatedInput")) << reply.dump();
}

// The adapters that parse each line whole say whether it was JSON, and the
// reader takes their word for it instead of reading the line again: their
// answer must be the one the reader's own check gives.
TEST(LineParse, WholeLineAdaptersAnswerAsTheJsonCheck) {
  // 2000 arrays inside each other, so a parser with a lower depth limit than the reader's check
  // would give a different answer.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  // Mixes agent events, bare values and text that is nearly JSON: trailing words, two objects on
  // one line, stray commas, bad escapes, numbers too large for a double, repeated keys and
  // comments. These are the places where two parsers are most likely to disagree.
  const std::vector<std::string> lines{
      R"({"type":"step_update","step_update":{"text_delta":"Hi"}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0}})",
      R"([1,2,3])", R"("text")", "42", "null", "plain words", R"({"a":1} trailing)", R"({"a":1}{"b":2})",
      R"({"a":})", R"({"a":1,})", R"({"a":"\ud800"})", R"({"a":"\x"})", R"({"n":1e400})", R"({"n":-1e400})",
      R"({"n":123456789012345678901234567890})", R"({"n":01})", R"({"n":1.})", R"({"a":1,"a":2})",
      "{\"a\":\"tab\there\"}", R"({/*c*/"a":1})", deep, "{\"a\":\"\xc3\xa9\"}", R"({"type":"result"})"};
  for (std::string_view id : {"agy", "claude"}) {
    auto adapter = new_engine_adapter(id);
    ASSERT_TRUE(adapter) << id;
    for (auto& line : lines) {
      std::vector<EngineRecord> out;
      auto answer = adapter->parse_output_json_line(line, out);
      // An empty answer would mean the adapter gives no verdict; these two must give one for every
      // line.
      ASSERT_TRUE(answer) << id;
      // The expected value comes from the library call, so the table holds no verdicts of its own.
      // The message is cut to 80 characters because of the deeply nested line.
      EXPECT_EQ(*answer, nlohmann::json::accept(line)) << id << ": " << line.substr(0, 80);
    }
  }
}
