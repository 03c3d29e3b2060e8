// Codex in a local workspace end to end: the real application with `codexBin`
// naming the scripted peer, which plays `codex app-server` step by step and
// records every line it reads.
#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/run_events.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing_support::event_kinds;

// Fixture for one desktop process and the scripted peer it launches as Codex. start() lays out a
// home directory and opens the main window's channel. After that a test repeats one cycle:
// script() writes the next conversation, send() starts a run, events() or question_of() follows it
// on the page, and lines() or start_record() reads what the peer wrote down. The two sides meet in
// files named after the codex path, so a new script has to be in place before the command that
// launches the next peer.
struct LocalCodex {
  // Declared first and so destroyed last: the page and the desktop process are gone before the
  // directory they work in is.
  testing_support::ScratchDir home{"codex-local"};
  fs::path ws = home / "ws";
  fs::path codex = home / "bin" / "codex";
  std::unique_ptr<testing_support::DeskProcess> desk;
  std::unique_ptr<testing_support::BridgePage> page;

  // The directories, the symlink and settings.json must exist before the process is created, since
  // it is started on this home. Returns false when the desktop does not come up or the channel
  // does not open. Callers assert on it, because page is still null after the first kind of
  // failure.
  bool start() {
    for (auto& d : {ws, codex.parent_path(), home / ".orvane-desk"}) fs::create_directories(d);
    fs::create_symlink(testing_support::peer_program("agent_peer"), codex);
    testing_support::write_file(home / ".orvane-desk" / "settings.json",
                                json{{"codexBin", codex.string()}}.dump());
    // The program path may reach the peer resolved to its real file: the
    // conversation and the record are named through the environment.
    desk = std::make_unique<testing_support::DeskProcess>(
        home.path(), std::map<std::string, std::string>{{"ORVANE_PEER_CONVO", codex.string() + ".convo"},
                                                        {"ORVANE_PEER_RECORD", codex.string() + ".record"}});
    auto info = desk->wait_ready();
    EXPECT_TRUE(info) << desk->stderr_text();
    if (!info) return false;
    page = testing_support::main_window_page(info->port, info->token);
    return page->open();
  }
  // Replaces the whole conversation and drops the old record, so indexes into lines() count from
  // the start of the next run. Removing a record that does not exist yet, as on the first call, is
  // not an error.
  void script(const std::vector<std::string>& steps) {
    std::ofstream f(codex.string() + ".convo", std::ios::trunc);
    for (auto& s : steps) f << s << "\n";
    fs::remove(codex.string() + ".record");
  }
  // The lines the fake read, and its start record.
  std::vector<ojson> lines() {
    // Ordered JSON keeps the keys as they were written, so comparing dump() texts also checks key
    // order. A missing record gives an empty list, which lets callers poll while the peer is still
    // starting.
    std::vector<ojson> out;
    std::ifstream f(codex.string() + ".record");
    std::string line;
    while (std::getline(f, line)) {
      auto entry = ojson::parse(line);
      EXPECT_FALSE(entry.contains("rpc_mismatch")) << line;
      // Entries without stdin_line, such as the start record, are passed over, so index 0 is the
      // first message the peer read.
      if (entry.contains("stdin_line")) out.push_back(ojson::parse(entry["stdin_line"].get<std::string>()));
    }
    return out;
  }
  // The first line of the record describes the process itself: cwd, env, args and pid. Parsing
  // throws if there is no such line, so call this only once a run has reached the peer.
  json start_record() {
    std::ifstream f(codex.string() + ".record");
    std::string line;
    std::getline(f, line);
    return json::parse(line);
  }
  // Takes its arguments by value and fills in what the runs share. A prompt given by the caller
  // stays even when it is empty; only a missing one becomes "hi".
  json send(json args) {
    args["engine"] = "codex";
    args["workspacePath"] = ws.string();
    if (!args.contains("prompt")) args["prompt"] = "hi";
    args["promptContributions"] = json::array();
    return page->call("send_message", args);
  }
  std::vector<json> events(const std::string& run_id) { return testing_support::run_events(*page, run_id); }
  // Waits for the run's `question` event (kept for events() as well).
  json question_of(const std::string& run_id) {
    for (;;) {
      // Each pass rescans the stored frames from the beginning, because the question may already
      // have been stored while an earlier call waited for its answer. Only when none matches is
      // another frame read.
      for (auto& frame : page->events)
        if (frame["type"] == "event" && frame["name"] == "engine://event")
          for (auto& e : frame["payload"])
            if (e["runId"] == run_id && e["kind"] == "question") return e;
      page->events.push_back(page->read(30));
    }
  }
};

// This overload puts the parameters into the script step, the one below only the method.
// Mismatches the peer records come to light when lines() is called, so a scripted expectation
// counts only if the test reads the record.
std::string expect(const std::string& method, const ojson& params) {
  return ojson{{"rpc_expect", method}, {"params", params}}.dump();
}
std::string expect(const std::string& method) { return ojson{{"rpc_expect", method}}.dump(); }
std::string result(const ojson& r) { return ojson{{"rpc_result", r}}.dump(); }
std::string notify(const std::string& method, const ojson& params) {
  return ojson{{"rpc_notify", method}, {"params", params}}.dump();
}
const std::string kRest = R"({"stdin_lines":"rest"})";

// The expected handshake differs by permission: the auto run below is scripted with false, while
// the manual and plan runs and the plan approval are scripted with true.
ojson init_params(bool experimental) {
  return ojson::parse(std::string(R"({"clientInfo":{"name":"pallix","version":"0.2.0"},"capabilities":{"experimentalApi":)") +
                      (experimental ? "true" : "false") + "}}");
}

// All blocks share one desktop and one page and run in order: the second resumes th-1, which the
// first created. Every run needs its own runId, since events are picked out by it.
TEST(CodexSession, TurnsThroughSendMessage) {
  LocalCodex c;
  ASSERT_TRUE(c.start());
  const std::string ws = c.ws.string();

  // A new auto session.
  c.script({expect("initialize", init_params(false)), result({{"userAgent", "codex/0.177.3"}}), expect("thread/start"),
            result(ojson::parse(R"({"thread":{"id":"th-1"},"model":"gpt-5.5","reasoningEffort":"medium"})")),
            expect("turn/start"), result({{"turn", {{"id", "tu-1"}}}}),
            notify("item/agentMessage/delta", {{"itemId", "m1"}, {"delta", "Hel"}}),
            notify("item/agentMessage/delta", {{"itemId", "m1"}, {"delta", "lo"}}),
            notify("thread/tokenUsage/updated", ojson::parse(R"({"tokenUsage":{"last":{"inputTokens":4,"totalTokens":6}},"modelContextWindow":100})")),
            notify("turn/completed", {{"turn", {{"status", "completed"}}}}), kRest});
  // An image goes along with the prompt, yet the turn/start check below expects an input holding
  // the text item alone.
  auto answer = c.send({{"runId", "loc-1"}, {"permission", "auto"}, {"model", "gpt-5.5"},
                        {"imagePaths", {"data:image/png;base64,iVBORw0KGgo="}}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = c.events("loc-1");
  // The two deltas, "Hel" and "lo", arrive as two events and are not merged. The token usage
  // notification yields no event of its own; its numbers come with done.
  EXPECT_EQ(event_kinds(events), (std::vector<std::string>{"session", "launch", "model", "effort", "served", "delta",
                                                           "delta", "done"}))
      << json(events).dump();
  // The names change from camel case to snake case, so inputTokens 4 becomes input_tokens 4. The
  // context window of 100 stood beside tokenUsage in the notification and is folded into the same
  // object.
  EXPECT_EQ(events.back()["data"]["usage"], (json{{"input_tokens", 4}, {"total_tokens", 6}, {"model_context_window", 100}}));
  auto lines = c.lines();
  ASSERT_EQ(lines.size(), 3u);  // no `initialized` notification
  // Auto permission maps to the workspace-write sandbox with approvals off. Comparing texts also
  // pins the key order and rules out extra keys.
  EXPECT_EQ(lines[1]["params"].dump(),
            ojson({{"cwd", ws}, {"sandbox", "workspace-write"}, {"approvalPolicy", "never"}, {"model", "gpt-5.5"}})
                .dump());
  EXPECT_EQ(lines[2]["params"].dump(),
            ojson({{"threadId", "th-1"}, {"input", {{{"type", "text"}, {"text", "hi"}}}}, {"model", "gpt-5.5"}})
                .dump());
  // The workspace path is resolved first, because a process reports its working directory without
  // symlinks.
  EXPECT_EQ(c.start_record()["cwd"], fs::canonical(c.ws).string());

  // Resumed, manual, an empty prompt; the answer lacks /thread/id.
  c.script({expect("initialize", init_params(true)), result(ojson::object()),
            expect("thread/resume", {{"threadId", "th-1"}, {"excludeTurns", true}, {"cwd", ws}, {"sandbox", "read-only"},
                                     {"approvalPolicy", "never"}}),
            result(ojson::object()), expect("turn/start"), result(ojson::object()),
            notify("turn/completed", ojson::object()), kRest});
  // Manual permission maps to the read-only sandbox, as the scripted thread/resume expects. The
  // answer to that request is an empty object, so the session id has to come from the request.
  answer = c.send({{"runId", "loc-2"}, {"sessionId", "th-1"}, {"permission", "manual"}, {"prompt", ""}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  events = c.events("loc-2");
  // The resumed id is the session already; nothing was requested to launch with.
  EXPECT_EQ(event_kinds(events), (std::vector<std::string>{"done"})) << json(events).dump();
  EXPECT_EQ(events.back()["sessionId"], "th-1");
  // An empty prompt still produces one text item, not an empty input list.
  EXPECT_EQ(c.lines().at(2)["params"]["input"].dump(), R"([{"type":"text","text":""}])");

  // Bypass: danger-full-access; an interrupt during the turn writes one
  // turn/interrupt and the run ends with done, no usage, no error.
  c.script({expect("initialize"), result(ojson::object()), expect("thread/start"), result({{"thread", {{"id", "th-3"}}}}),
            expect("turn/start"), result({{"turn", {{"id", "tu-3"}}}}),
            notify("thread/tokenUsage/updated", ojson::parse(R"({"tokenUsage":{"last":{"totalTokens":1}}})")),
            expect("turn/interrupt", {{"threadId", "th-3"}, {"turnId", "tu-3"}}), result(ojson::object()),
            notify("turn/completed", {{"turn", {{"status", "interrupted"}}}}), kRest});
  answer = c.send({{"runId", "loc-3"}, {"permission", "bypass"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // Waits up to 500 times 10 ms for the third line, turn/start, so that the interrupt falls within
  // a turn and not before it.
  for (int i = 0; i < 500 && c.lines().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The run id stands in for the session id here; the peer is still to receive the thread and turn
  // ids th-3 and tu-3.
  auto interrupted = c.page->call("interrupt_session", {{"sessionId", "loc-3"}});
  EXPECT_EQ(interrupted["ok"], true) << interrupted.dump();
  events = c.events("loc-3");
  EXPECT_EQ(events.back()["kind"], "done") << json(events).dump();
  // A usage update with totalTokens 1 was sent before the interrupt, so null shows that an
  // interrupted turn drops the usage it had gathered.
  EXPECT_TRUE(events.back()["data"]["usage"].is_null()) << events.back().dump();
  EXPECT_EQ(event_kinds(events), (std::vector<std::string>{"session", "done"})) << json(events).dump();
  lines = c.lines();
  // initialize, thread/start, turn/start and a single turn/interrupt; a repeated interrupt would
  // make five.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["params"]["sandbox"], "danger-full-access");
  EXPECT_EQ(lines[3]["method"], "turn/interrupt");

  // Failures.
  struct Failure {
    std::vector<std::string> steps;
    // The exact data of the run's last event, which must be of kind error.
    std::string error;
  };
  // In the first case the peer exits during the turn: its stderr follows the message, with
  // trailing blanks cut and the inner indentation kept. In the second the RPC message stands
  // alone, without its code. In the third the message is blank, so code and raw message are shown
  // as "rpc:1:  ", followed by the stderr text.
  const std::vector<Failure> failures{
      {{expect("initialize"), result(ojson::object()), expect("thread/start"), result({{"thread", {{"id", "t"}}}}),
        expect("turn/start"), result({{"turn", {{"id", "u"}}}}), R"({"err":"warming up\n  boom  \n"})", R"({"exit":1})"},
       "turn: the codex app-server closed stdout\nwarming up\n  boom"},
      {{expect("initialize"), ojson{{"rpc_error", {{"code", -32600}, {"message", "Invalid request: x"}}}}.dump()},
       "Invalid request: x"},
      {{expect("initialize"), R"({"err":"tail"})", ojson{{"rpc_error", {{"code", 1}, {"message", "  "}}}}.dump(), kRest},
       "rpc:1:  \ntail"},
  };
  // Starts at 10 so that the ids loc-10 to loc-12 do not meet loc-1 to loc-3 used above.
  int n = 10;
  for (auto& f : failures) {
    c.script(f.steps);
    auto id = "loc-" + std::to_string(n++);
    answer = c.send({{"runId", id}});
    // The command itself succeeds even though the run is going to fail; the failure is reported
    // through the events.
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    events = c.events(id);
    EXPECT_EQ(events.back()["kind"], "error") << json(events).dump();
    EXPECT_EQ(events.back()["data"], f.error);
  }

  // A question from Codex: answered through answer_question with the response for id 5.
  c.script({expect("initialize"), result(ojson::object()), expect("thread/start"), result({{"thread", {{"id", "th-q"}}}}),
            expect("turn/start"), result({{"turn", {{"id", "tu-q"}}}}),
            ojson{{"rpc_request", "item/tool/requestUserInput"},
                  {"id", 5},
                  {"params", ojson::parse(R"({"questions":[{"id":"q1","question":"Pick a DB"},{"id":"q2","question":"Port?","header":"Network"}]})")}}
                .dump(),
            R"({"rpc_await_reply":5})", notify("turn/completed", ojson::object()), kRest});
  answer = c.send({{"runId", "loc-q"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto question = c.question_of("loc-q");
  // The request id is handed out as JSON text: the number 5 becomes "5", and the string id in the
  // next block keeps its quotes. That lets the reply carry the id in its original type.
  EXPECT_EQ(question["data"]["requestId"], "5");
  // Answers are keyed by question text, and the reply keys them by question id: "Pick a DB" turns
  // into q1 and "Port?" into q2. A single string is wrapped into a list, while a list is passed on
  // as it is.
  auto answered = c.page->call("answer_question", {{"sessionId", "th-q"}, {"requestId", "5"},
                                                   {"answers", {{"Pick a DB", "pg"}, {"Port?", {"5432", "5433"}}}}});
  EXPECT_EQ(answered["ok"], true) << answered.dump();
  events = c.events("loc-q");
  EXPECT_EQ(events.back()["kind"], "done");
  lines = c.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3].dump(), R"({"jsonrpc":"2.0","id":5,"result":{"answers":{"q1":{"answers":["pg"]},"q2":{"answers":["5432","5433"]}}}})");

  // Skipping a question writes empty answers.
  c.script({expect("initialize"), result(ojson::object()), expect("thread/start"), result({{"thread", {{"id", "th-s"}}}}),
            expect("turn/start"), result({{"turn", {{"id", "tu-s"}}}}),
            ojson{{"rpc_request", "item/tool/requestUserInput"},
                  {"id", "q-7"},
                  {"params", ojson::parse(R"({"questions":[{"id":"q1","question":"Go?"}]})")}}
                .dump(),
            R"({"rpc_await_reply":"q-7"})", notify("turn/completed", ojson::object()), kRest});
  answer = c.send({{"runId", "loc-s"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // Called only to wait: the question must have arrived before it can be skipped.
  c.question_of("loc-s");
  // Without an answers argument the question counts as skipped.
  auto skipped = c.page->call("answer_question", {{"sessionId", "th-s"}, {"requestId", "\"q-7\""}});
  EXPECT_EQ(skipped["ok"], true) << skipped.dump();
  events = c.events("loc-s");
  EXPECT_EQ(events.back()["kind"], "done") << json(events).dump();
  EXPECT_EQ(c.lines().at(3).dump(), R"({"jsonrpc":"2.0","id":"q-7","result":{"answers":{}}})");

  // turn/completed before the turn/start answer ends the run normally.
  c.script({expect("initialize"), result(ojson::object()), expect("thread/start"), result({{"thread", {{"id", "th-e"}}}}),
            expect("turn/start"), notify("turn/completed", ojson::object()), kRest});
  answer = c.send({{"runId", "loc-e"}});
  events = c.events("loc-e");
  EXPECT_EQ(event_kinds(events), (std::vector<std::string>{"session", "done"})) << json(events).dump();

  // Async questions: the answer goes as turn/steer and completes on Codex's
  // acknowledgement; an error reply fails the command with the masked text; a
  // turn that ends first fails it.
  const ojson asked = {{"threadId", "th-a"},
                       {"item", {{"type", "agentMessage"}, {"id", "call-1"}, {"text", ""},
                                 {"questions", {{{"title", "Which DB?"}, {"options", {"pg"}}}}}}}};
  struct Async {
    // Steps played between turn/steer and turn/completed. Left empty, the turn ends with the steer
    // request unanswered.
    std::vector<std::string> after_steer;
    bool ok;
    std::string error;
  };
  const std::vector<Async> asyncs{
      {{result({{"turnId", "tu-a"}})}, true, ""},
      {{ojson{{"rpc_error", {{"code", 1}, {"message", "bad token sk-abcdefghijklmnopqrstu"}}}}.dump()}, false,
       "Codex did not accept the question answer: bad token ***"},
      {{}, false, "Codex turn ended before the answer was acknowledged"},
  };
  int round = 0;
  for (auto& a : asyncs) {
    std::vector<std::string> steps{expect("initialize"), result(ojson::object()), expect("thread/start"),
                                   result({{"thread", {{"id", "th-a"}}}}), expect("turn/start"),
                                   result({{"turn", {{"id", "tu-a"}}}}), notify("item/completed", asked), expect("turn/steer")};
    steps.insert(steps.end(), a.after_steer.begin(), a.after_steer.end());
    steps.push_back(notify("turn/completed", ojson::object()));
    steps.push_back(kRest);
    c.script(steps);
    const std::string id = "loc-a" + std::to_string(round++);
    answer = c.send({{"runId", id}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    c.question_of(id);
    // Returns once the steer request is settled, which is why the outcome can be checked on the
    // command's own answer.
    auto replied = c.page->call("answer_question", {{"sessionId", "th-a"}, {"requestId", "call-1"}, {"answers", {{"Which DB?", "pg"}}}});
    if (a.ok) {
      EXPECT_EQ(replied["ok"], true) << replied.dump();
    } else {
      EXPECT_EQ(replied["error"], a.error) << replied.dump();
    }
    events = c.events(id);
    auto steer = c.lines().at(3);
    EXPECT_EQ(steer["method"], "turn/steer");
    // The steer message is a request of the application's own, so it carries an id made there and
    // not call-1.
    EXPECT_TRUE(steer["id"].get<std::string>().starts_with("pallix-async-question-")) << steer.dump();
    EXPECT_EQ(steer["params"]["expectedTurnId"], "tu-a");
  }

  // A provider reaches the app-server only through its command line and
  // environment: the channel's overrides and its key variable.
  auto provider = c.page->call("upsert_provider",
                               {{"engine", "codex"}, {"id", "chan"},
                                {"json", {{"name", "chan"},
                                          {"settingsConfig", {{"auth", {{"OPENAI_API_KEY", "sk-chan-key"}}},
                                                              {"config", "model = \"gpt-chan\"\n"}}}}}});
  ASSERT_EQ(provider["ok"], true) << provider.dump();
  c.script({expect("initialize"), result(ojson::object()), expect("thread/start"), result({{"thread", {{"id", "th-c"}}}}),
            expect("turn/start"), result({{"turn", {{"id", "tu-c"}}}}), notify("turn/completed", ojson::object()), kRest});
  answer = c.send({{"runId", "loc-c"}, {"providerId", "chan"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  events = c.events("loc-c");
  EXPECT_EQ(events.back()["kind"], "done") << json(events).dump();
  // The record belongs to the run just finished, since script() removed the one before it.
  auto started = c.start_record();
  EXPECT_EQ(started["env"]["PALLIX_CODEX_API_KEY"], "sk-chan-key");
  // Dumping the argument list escapes the quotes inside each argument, so the texts searched for
  // below contain a backslash before every quote.
  auto args = started["args"].dump();
  EXPECT_NE(args.find("model_provider=\\\"pallix\\\""), std::string::npos) << args;
  EXPECT_EQ(started["args"].front(), "app-server") << args;
  EXPECT_NE(args.find("model=\\\"gpt-chan\\\""), std::string::npos) << args;

  // Nothing of the fake outlives its run.
  auto pid = c.start_record()["pid"].get<int>();
  // Waits up to 3 s. A process that has ended but is not yet reaped keeps its /proc directory
  // while its cmdline reads empty, so both conditions are needed to count it as gone.
  for (int i = 0; i < 300 && fs::exists("/proc/" + std::to_string(pid) + "/cmdline") &&
                  !testing_support::read_file("/proc/" + std::to_string(pid) + "/cmdline").empty();
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(testing_support::read_file("/proc/" + std::to_string(pid) + "/cmdline").empty());

  EXPECT_EQ(c.desk->stop(SIGTERM), 0);
}

// The three plans share the thread th-p and so the plan id th-p/plan; what tells them apart is the
// revision, 1 to 3. The blocks therefore depend on their order.
TEST(CodexSession, PlanModeReviewAndDecision) {
  LocalCodex c;
  ASSERT_TRUE(c.start());
  const std::string ws = c.ws.string();
  const std::string plan_text = "# Step one\nDo it";
  const ojson plan_item = {{"type", "plan"}, {"id", "plan-1"}, {"text", plan_text}};
  // Plays one planning turn that ends with plan_item. The thread answer must name th-p, because
  // the scripted turn/start expects that id.
  auto plan_run = [&](const std::string& run_id, const ojson& thread_answer) {
    c.script({expect("initialize", init_params(true)), result(ojson::object()), expect("thread/start"), result(thread_answer),
              expect("turn/start", {{"threadId", "th-p"},
                                    {"input", {{{"type", "text"}, {"text", "plan it"}}}},
                                    {"collaborationMode", {{"mode", "plan"}, {"settings", {{"model", "gpt-5.5"}}}}}}),
              result({{"turn", {{"id", "tu-p"}}}}), notify("item/plan/delta", {{"threadId", "th-p"}, {"delta", "# Step"}}),
              notify("item/completed", {{"threadId", "th-p"}, {"item", plan_item}}),
              notify("turn/completed", {{"turn", {{"status", "completed"}}}}), kRest});
    // The model is blank on purpose: it counts as none, so the gpt-5.5 expected in turn/start can
    // only come from the thread's answer.
    auto answer = c.send({{"runId", run_id}, {"permission", "plan"}, {"model", "   "}, {"prompt", "plan it"}});
    // EXPECT and not ASSERT, as the lambda returns a value and ASSERT may only be used where the
    // function returns void.
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return c.events(run_id);
  };

  // No model anywhere: the run fails before turn/start is sent.
  c.script({expect("initialize"), result(ojson::object()), expect("thread/start"), result({{"thread", {{"id", "th-0"}}}}), kRest});
  auto answer = c.send({{"runId", "plan-0"}, {"permission", "plan"}, {"prompt", "plan it"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto events = c.events("plan-0");
  EXPECT_EQ(events.back()["data"],
            "codex plan mode needs a model for collaborationMode.settings, but neither the request nor the thread reported one");
  // Only initialize and thread/start reached the peer.
  EXPECT_EQ(c.lines().size(), 2u);

  // The thread's model goes into collaborationMode; the plan becomes a review.
  events = plan_run("plan-1", {{"thread", {{"id", "th-p"}}}, {"model", "gpt-5.5"}});
  auto kinds = event_kinds(events);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "plan_draft"), kinds.end()) << json(events).dump();
  ASSERT_NE(std::find(kinds.begin(), kinds.end(), "plan_review"), kinds.end()) << json(events).dump();
  auto reviews = c.page->call("list_plan_reviews", {{"engine", "codex"}, {"sessionId", "th-p"}});
  ASSERT_EQ(reviews["ok"], true) << reviews.dump();
  ASSERT_EQ(reviews["payload"].size(), 1u);
  // The title is the plan's heading without its mark: "# Step one" gives "Step one".
  EXPECT_EQ(reviews["payload"][0]["title"], "Step one");
  EXPECT_EQ(reviews["payload"][0]["status"], "awaiting_review");

  // Approve: a new process resumes the thread, verifies the plan and restates
  // the collaboration mode.
  const std::string approved =
      "The plan has been reviewed and approved. Leave plan mode and implement it exactly as approved: do not rewrite the "
      "plan, start executing now.";
  // The listed turn holds the same plan_item that was reviewed, so the check passes and turn/start
  // follows, now in mode default and with a workspace-write sandbox.
  c.script({expect("initialize", init_params(true)), result(ojson::object()),
            expect("thread/resume", {{"threadId", "th-p"}, {"excludeTurns", true}, {"cwd", ws}, {"sandbox", "workspace-write"},
                                     {"approvalPolicy", "never"}}),
            result({{"thread", {{"id", "th-p"}}}, {"model", "gpt-5.5"}}),
            expect("thread/turns/list", {{"threadId", "th-p"}, {"itemsView", "full"}, {"limit", 16}, {"sortDirection", "desc"}}),
            result({{"data", {{{"items", {plan_item}}}}}}),
            expect("turn/start", {{"threadId", "th-p"},
                                  {"input", {{{"type", "text"}, {"text", approved}}}},
                                  {"collaborationMode", {{"mode", "default"}, {"settings", {{"model", "gpt-5.5"}}}}}}),
            result({{"turn", {{"id", "tu-x"}}}}), notify("turn/completed", ojson::object()), kRest});
  auto decided = c.page->call("respond_plan_review", {{"planId", "th-p/plan"}, {"expectedRevision", 1}, {"decision", "approve"}});
  ASSERT_EQ(decided["ok"], true) << decided.dump();
  EXPECT_EQ(decided["payload"]["outcome"], "applied");
  // The decision has no run id to follow, so the record is polled for its four lines: initialize,
  // thread/resume, thread/turns/list and turn/start.
  for (int i = 0; i < 500 && c.lines().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c.lines().size(), 4u);

  // A plan whose text changed meanwhile: stale, and the revision expires.
  events = plan_run("plan-2", {{"thread", {{"id", "th-p"}}}, {"model", "gpt-5.5"}});
  // The item keeps its id plan-1 and only its text differs, so the comparison has to be made on
  // the content. No turn/start is scripted, as nothing may be executed.
  c.script({expect("initialize"), result(ojson::object()), expect("thread/resume"),
            result({{"thread", {{"id", "th-p"}}}, {"model", "gpt-5.5"}}), expect("thread/turns/list"),
            result({{"data", {{{"items", {{{"type", "plan"}, {"id", "plan-1"}, {"text", "# Step one\nDo something else"}}}}}}}}),
            kRest});
  decided = c.page->call("respond_plan_review", {{"planId", "th-p/plan"}, {"expectedRevision", 2}, {"decision", "approve"}});
  EXPECT_EQ(decided["error"], "plan decision was NOT delivered: codex plan is stale: plan content changed while awaiting review")
      << decided.dump();
  reviews = c.page->call("list_plan_reviews", {{"engine", "codex"}, {"sessionId", "th-p"}});
  // The newest revision is last in the list; it leaves awaiting_review although the decision was
  // not delivered.
  EXPECT_EQ(reviews["payload"].back()["status"], "expired") << reviews.dump();

  // A plan item older than the 16 listed turns.
  events = plan_run("plan-3", {{"thread", {{"id", "th-p"}}}, {"model", "gpt-5.5"}});
  // The thread lists no turns at all here, which gives a different reason from the changed text
  // above.
  c.script({expect("initialize"), result(ojson::object()), expect("thread/resume"),
            result({{"thread", {{"id", "th-p"}}}, {"model", "gpt-5.5"}}), expect("thread/turns/list"),
            result({{"data", ojson::array()}}), kRest});
  decided = c.page->call("respond_plan_review", {{"planId", "th-p/plan"}, {"expectedRevision", 3}, {"decision", "approve"}});
  EXPECT_EQ(decided["error"], "plan decision was NOT delivered: codex plan is stale: the reviewed plan item is no longer in the thread")
      << decided.dump();
  EXPECT_EQ(c.desk->stop(SIGTERM), 0);
}

}  // namespace
