// Qoder and MiniMax turns against the scripted agent installed under the
// engines' program names: the requests in order, the run events, questions
// answered through answer_question, the plan guard.
#include <fstream>
#include <thread>

#include "engine/acp/acp_support.hpp"
#include "support/peers.hpp"
#include "support/npm_pins.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "engine/acp/shared_turn.hpp"
#include "engine/agents/minimax/acp_session.hpp"
#include "engine/agents/pi_family/omp_plan_review.hpp"
#include "engine/agents/pi_family/omp_session.hpp"
#include "engine/agents/qoder/session.hpp"
#include "engine/run/decisions.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/registry.hpp"
#include "engine/support.hpp"
#include "platform/env.hpp"
#include "support/peers.hpp"

namespace {

using namespace acp_test;
namespace fs = std::filesystem;
using engine::LaunchRequest;
using engine::SessionTaskInputs;

// Uses the production builder, so scripted failures have the same shape as the errors the client
// itself sends.
std::string rpc_error_line(int id, int code, const std::string& message) {
  return engine::acp::build_jsonrpc_error(id, code, message).dump();
}

// One engine program (a link to the scripted agent) and a run of it.
struct Turn {
  testing_support::ScratchDir dir{"acp-turn"};
  fs::path ws = dir / "ws";
  fs::path program;
  // The same recorder is handed to the app state, so what the run sends to the state's sink can be
  // read back through events().
  std::shared_ptr<engine_test::Recorder> recorder = std::make_shared<engine_test::Recorder>();
  std::shared_ptr<app::AppState> state = app::make_app_state(nullptr, recorder);
  // One flag shared between the test, the task inputs and the registry handles: storing true in it
  // is how the tests interrupt a run.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<engine::TaskHandle> task;
  std::string run_id = "run-1";

  explicit Turn(const std::string& name) {
    fs::create_directories(ws);
    // The link's name is part of the test, because an engine may judge its program by file name:
    // "qodercli" runs and "Qoder" is refused. The script and the record lie beside the link, under
    // its path plus .convo and .record.
    program = dir / name;
    fs::create_symlink(testing_support::peer_program("agent_peer"), program);
    state->runs = std::make_shared<engine::Registries>();
  }
  // Call this before start(), since the agent needs its steps when it is spawned.
  void script(const std::vector<json>& steps) const {
    std::string text;
    for (auto& s : steps) text += s.dump() + "\n";
    testing_support::write_file(program.string() + ".convo", text);
  }
  // Reads the record afresh on each call, so it can be polled while the agent still writes; a line
  // that is not yet complete JSON is skipped. The result mixes the client's requests, its
  // notifications and its answers to the agent, in the order they were read.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(testing_support::read_file(program.string() + ".record"));
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line, nullptr, false);
      if (v.is_object() && v.contains("stdin_line")) out.push_back(v["stdin_line"]);
    }
    return out;
  }
  json start_record() const {
    std::istringstream in(testing_support::read_file(program.string() + ".record"));
    std::string line;
    std::getline(in, line);
    return json::parse(line, nullptr, false);
  }
  // Builds the inputs a launch would hand to the session code and starts the task. The request is
  // changed: its workspace becomes ws. Any engine name other than minimax and omp takes the Qoder
  // path, which is how "qoder-cn" gets there.
  void start(const std::string& engine, std::shared_ptr<LaunchRequest> request, engine::EngineCommand command = {}) {
    request->workspace = ws;
    SessionTaskInputs in;
    in.engine = engine;
    in.run_id = run_id;
    in.session_id = request->session_id;
    in.request = request;
    in.program = program.string();
    in.command = std::move(command);
    in.sink = state->engine_sink;
    in.registry = state->runs;
    in.cancel = cancel;
    in.pid = 91;
    engine::RunHandles handles;
    handles.run_id = run_id;
    handles.pid = 91;
    handles.cancel = cancel;
    // The run is registered before its session code starts, under the run id and, when continuing,
    // also under the session id. Answers and interrupts find it through these entries, and the
    // Qoder test checks that they are gone at the end.
    engine::registry::insert_live_session(*state->runs, run_id, handles);
    if (request->session_id) engine::registry::insert_live_session_if_absent(*state->runs, *request->session_id, handles);
    in.db = state->db;
    if (engine == "minimax")
      task = engine::minimax_acp::run_session(std::move(in));
    else if (engine == "omp")
      task = engine::omp_acp::run_session(std::move(in));
    else
      task = engine::qoder_session::run_turn(std::move(in));
  }
  std::vector<Json> finish() {
    // A real adapter under node can take many seconds to start on a loaded machine.
    for (int i = 0; i < 12000 && !task->finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above waits 12000 rounds of 5 ms, at least 60 seconds. On a time-out this fails
    // without aborting, and the events so far are still returned to help explain the caller's own
    // failures.
    EXPECT_TRUE(task->finished());
    return recorder->events();
  }
  // The MiniMax, omp, Grok and Kimi runs are given a full command. Qoder runs get an empty one,
  // yet the agent is still started with --acp.
  engine::EngineCommand minimax_command() const {
    engine::EngineCommand c;
    c.command.program = program.string();
    c.command.args = {"acp"};
    c.keep_stdin_open = true;
    return c;
  }
};

// Each kind is followed by a blank, so an expected string such as "session done " ends in one too.
std::string kinds(const std::vector<Json>& events) {
  std::string out;
  for (auto& e : events) out += e["kind"].get<std::string>() + " ";
  return out;
}

// Returns null when no event has this kind, which the tests use to assert absence. An event whose
// data is null looks the same, so use kinds() to tell them apart.
Json first_of(const std::vector<Json>& events, const std::string& kind) {
  for (auto& e : events)
    if (e["kind"] == kind) return e["data"];
  return nullptr;
}

// Serves both directions: the expected text of a client request, and a request the scripted agent
// sends. The agent's own ids start at 41, well away from the client's, which count from 1, so a
// response in the record can be told apart by its id.
std::string request_line(int id, const std::string& method, const Json& params) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["method"] = method;
  r["params"] = params;
  return r.dump();
}

// ---------------------------------------------------------------- Qoder

TEST(QoderTurn, NewThenResumeWithStreamedEvents) {
  Turn t("qodercli");
  // The ids in the scripted results must follow the client's own count: initialize 1, session/new
  // 2, model 3, effort 4, mode 5, prompt 6. If a setting is left out, the later ids move down, and
  // a script that does not follow answers the wrong request. The blanks in " q-1 " check that the
  // session id is trimmed before use.
  t.script({await_method("initialize"), out(result_line(1, {{"protocolVersion", 1}})), await_method("session/new"),
            out(result_line(2, {{"sessionId", " q-1 "}})), await_method("session/set_model"), out(result_line(3, {})),
            await_method("session/set_config_option"), out(result_line(4, {})), await_method("session/set_mode"),
            out(result_line(5, nullptr)), await_method("session/prompt"),
            out(update_line({{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"text", "think"}}}})),
            out(update_line({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", "Hello"}}}})),
            out(update_line({{"sessionUpdate", "tool_call"}, {"toolCallId", "c1"}, {"title", "Read"}, {"rawInput", {{"path", "a"}}}})),
            out(update_line({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}, {"status", "completed"}, {"rawOutput", "ok"}})),
            out(result_line(6, {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 3}, {"contextWindow", "2000"}}}})),
            rest()});
  // Model and effort are both set so that each gets its own set-up request; the blanks around m1
  // must not reach the agent.
  auto request = std::make_shared<LaunchRequest>();
  request->prompt = "hi";
  request->model = " m1 ";
  request->effort = "high";
  t.start("qoder", request);
  auto events = t.finish();
  // The two messages are the tool call as it starts and again as it completes.
  EXPECT_EQ(kinds(events), "session thinking delta message message usage done ");
  EXPECT_EQ(first_of(events, "session"), "q-1");
  // The agent sends the context window as the string "2000"; the number 2000 is added under
  // model_context_window while the agent's own fields stay as they were. The done event carries
  // the same figure.
  EXPECT_EQ(first_of(events, "usage").dump(), R"({"inputTokens":3,"contextWindow":"2000","model_context_window":2000})");
  EXPECT_EQ(first_of(events, "done")["usage"]["model_context_window"], 2000);
  auto lines = t.lines();
  // Six requests and nothing more: session updates are notifications, and the client must not
  // answer them.
  ASSERT_EQ(lines.size(), 6u);
  const std::string ws = t.ws.string();
  EXPECT_EQ(lines[1], request_line(2, "session/new", Json::parse(R"({"cwd":")" + ws + R"(","mcpServers":[]})")));
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"method":"session/set_model","params":{"sessionId":"q-1","modelId":"m1"}})");
  EXPECT_EQ(lines[3],
            R"({"jsonrpc":"2.0","id":4,"method":"session/set_config_option","params":{"sessionId":"q-1","configId":"reasoning_effort","value":"high"}})");
  // With no permission mode in the request, Qoder is put into bypassPermissions.
  EXPECT_EQ(lines[4],
            R"({"jsonrpc":"2.0","id":5,"method":"session/set_mode","params":{"sessionId":"q-1","modeId":"bypassPermissions"}})");
  EXPECT_EQ(lines[5],
            R"({"jsonrpc":"2.0","id":6,"method":"session/prompt","params":{"sessionId":"q-1","prompt":[{"type":"text","text":"hi"}]}})");
  EXPECT_EQ(t.start_record()["args"], json::array({"--acp"}));
  EXPECT_EQ(t.start_record()["cwd"], ws);
  // Every entry of the run is gone.
  EXPECT_FALSE(engine::registry::get_live_session(*t.state->runs, "q-1"));
  // A leftover entry would make a finished run look live to whatever asks the registry.
  EXPECT_FALSE(engine::registry::get_live_session(*t.state->runs, t.run_id));

  Turn next("qodercli");
  // With neither model nor effort, those two requests are not sent, so set_mode has id 3 and the
  // prompt id 4. The resume result holds no session id; the one from the request goes on being
  // used.
  next.script({await_method("initialize"), out(result_line(1, {})), await_method("session/resume"),
               out(result_line(2, {})), await_method("session/set_mode"), out(result_line(3, {})),
               await_method("session/prompt"), out(result_line(4, {{"stopReason", "end_turn"}})), rest()});
  auto resumed = std::make_shared<LaunchRequest>();
  resumed->prompt = "again";
  resumed->session_id = "q-1";
  next.start("qoder", resumed);
  auto events2 = next.finish();
  EXPECT_EQ(kinds(events2), "done ") << "the continued id is the context's already";
  auto lines2 = next.lines();
  ASSERT_EQ(lines2.size(), 4u);
  EXPECT_EQ(lines2[1], request_line(2, "session/resume",
                                    Json::parse(R"({"cwd":")" + next.ws.string() + R"(","mcpServers":[],"sessionId":"q-1"})")));
}

// Which text the user sees when a Qoder run fails, by the stage at which it fails. The prefix with
// the rpc code stays on a model failure but is dropped from a prompt failure.
TEST(QoderTurn, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    std::vector<json> steps;
    std::string error;
  };
  // Here the session id comes under "id" instead of "sessionId", so the cases also cover that
  // spelling.
  auto opened = std::vector<json>{await_method("initialize"), out(result_line(1, {})), await_method("session/new"),
                                  out(result_line(2, {{"id", "q-2"}}))};
  // Copies the opening steps, adds the case's own and ends with rest(), so that the agent keeps
  // reading until its input closes. The case in which the agent exits builds its own list, because
  // it must not wait.
  auto with = [&](std::vector<json> more) {
    auto s = opened;
    s.insert(s.end(), more.begin(), more.end());
    s.push_back(rest());
    return s;
  };
  // In the first case the [Error] chunk was held back during the turn, and when the prompt then
  // fails it takes the place of the less useful "internal". In the last two cases the agent also
  // writes to its standard error, and none of that may show up in the message.
  const std::vector<Case> cases = {
      {"[Error] chunks are shown instead of the failure",
       with({await_method("session/set_model"), out(result_line(3, {})), await_method("session/set_mode"),
             out(result_line(4, {})), await_method("session/prompt"),
             out(update_line({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", "[Error] quota exceeded"}}}})),
             out(rpc_error_line(5, -32000, "internal"))}),
       "[Error] quota exceeded"},
      {"the model is refused", with({await_method("session/set_model"), out(rpc_error_line(3, -32000, "bad model"))}),
       "Qoder model `m1` setup failed: rpc:-32000:session/set_model: bad model"},
      {"a prompt error shows the agent's message",
       with({await_method("session/set_model"), out(result_line(3, {})), await_method("session/set_mode"),
             out(result_line(4, {})), await_method("session/prompt"), json{{"err", "trace token=abc\n"}},
             out(rpc_error_line(5, -32001, "overloaded"))}),
       "session/prompt: overloaded"},
      {"the agent dies: the transport's text, not its standard error",
       {await_method("initialize"), json{{"err", "fatal: api_key=sk-live-123 invalid\n"}}, json{{"exit", 3}}},
       "initialize ended: ACP stdout closed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Turn t("qodercli");
    t.script(k.steps);
    auto request = std::make_shared<LaunchRequest>();
    request->prompt = "p";
    request->model = "m1";
    t.start("qoder", request);
    auto events = t.finish();
    EXPECT_EQ(first_of(events, "error"), k.error) << kinds(events);
    // A failed run ends with its error; a done event as well would report two endings.
    EXPECT_TRUE(first_of(events, "done").is_null());
  }
}

TEST(QoderTurn, TheIdeLauncherIsRefusedBeforeAnythingStarts) {
  Turn t("Qoder");
  // These steps are not meant to run: the refusal comes from the program's name alone, and the
  // missing record file below proves that no agent was started.
  t.script({json{{"exit", 0}}});
  auto request = std::make_shared<LaunchRequest>();
  t.start("qoder-cn", request);
  auto events = t.finish();
  EXPECT_EQ(kinds(events), "error ");
  EXPECT_EQ(first_of(events, "error"), "qoderBin must point to qodercli, not the Qoder IDE launcher (`qoder`)");
  EXPECT_FALSE(fs::exists(t.program.string() + ".record"));
}

TEST(QoderTurn, AnInterruptEndsWithoutErrorOrUsage) {
  Turn t("qodercli");
  // The agent answers the prompt only after it has read session/cancel, so the turn cannot end
  // unless the client really sends that notification.
  t.script({await_method("initialize"), out(result_line(1, {})), await_method("session/new"),
            out(result_line(2, {{"sessionId", "q-3"}})), await_method("session/set_mode"), out(result_line(3, {})),
            await_method("session/prompt"), await_method("session/cancel"),
            out(result_line(4, {{"stopReason", "cancelled"}, {"usage", {{"inputTokens", 1}}}})), rest()});
  auto request = std::make_shared<LaunchRequest>();
  t.start("qoder", request);
  ASSERT_TRUE(t.recorder->wait_kind("session"));
  // The session event appears before set_mode and the prompt. The pause gives the run time to
  // reach the prompt, since the script expects the cancel there.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t.cancel->store(true);
  auto events = t.finish();
  // The usage the agent sent with its cancelled result still shows as an event, but the done event
  // carries none.
  EXPECT_EQ(kinds(events), "session usage done ");
  EXPECT_TRUE(first_of(events, "done")["usage"].is_null());
  // A cancel is a notification, so it has no id, and nothing may follow it on the agent's input.
  EXPECT_EQ(t.lines().back(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"q-3"}})");
}

// The probe opens a session only to read the model list. The second half checks that a silent
// agent costs no more than the deadline and that its process does not outlive the probe.
TEST(QoderProbe, HandshakeAndDeadline) {
  Turn t("qodercli");
  t.script({await_method("initialize"), out(result_line(1, {})), await_method("session/new"),
            out(result_line(2, {{"sessionId", "p"}, {"models", {{"currentModelId", "b"}, {"availableModels", {{{"modelId", "a"}}, {{"modelId", "b"}}}}}}})),
            rest()});
  // The deadline is one point in time for the whole handshake, not a fresh allowance for each
  // request.
  auto r = engine::acp::qoder_handshake(t.program.string(), t.ws, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.error();
  auto models = engine::acp::parse_session_models(*r);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_TRUE(models[1].current);
  EXPECT_EQ(t.lines()[1], request_line(2, "session/new", Json::parse(R"({"cwd":")" + t.ws.string() + R"(","mcpServers":[]})")));

  Turn silent("qodercli");
  // initialize is answered but session/new is not, so the time-out must name the request that was
  // pending.
  silent.script({await_method("initialize"), out(result_line(1, {})), rest()});
  auto start = std::chrono::steady_clock::now();
  auto late = engine::acp::qoder_handshake(silent.program.string(), silent.ws, start + std::chrono::milliseconds(400));
  EXPECT_EQ(late ? "" : late.error(), "session/new timed out");
  // The bound is far above the 400 ms deadline, to allow for a loaded machine, yet it still
  // catches a wait that ignores the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  pid_t pid = silent.start_record()["pid"];
  // Signal 0 only asks whether the process exists. The loop gives it up to 300 rounds of 10 ms,
  // about 3 seconds, to go.
  for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A process that has ended but not been reaped still answers signal 0. So a missing stat file
  // and state Z both count as ended; the state letter follows the command name's closing bracket,
  // hence the search for ") Z".
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  EXPECT_TRUE(!stat || line.find(") Z") != std::string::npos) << line;
}

// ---------------------------------------------------------------- MiniMax

std::vector<json> minimax_open(const Json& new_result, bool load_fails = false) {
  // Gives the answered opening of a session. Callers go on counting from the last id used here:
  // the next request is 3, or 4 when a failed session/load takes id 2 and moves session/new to 3.
  std::vector<json> s{await_method("initialize"), out(result_line(1, {}))};
  int id = 2;
  if (load_fails) {
    s.push_back(await_method("session/load"));
    s.push_back(out(rpc_error_line(id++, -32002, "no such session")));
  }
  s.push_back(await_method("session/new"));
  s.push_back(out(result_line(id, new_result)));
  return s;
}

// Both values stand for the same model, one of them a thinking variant. The tests rely on that:
// the effort chooses between the two, and the model list folds them into one.
const Json kModelOption = Json::parse(R"({"configOptions":[{"id":"model","currentValue":"m:minimax:M2","options":[
  {"value":"m:minimax:M2","name":"M2 · fast"},{"value":"m:minimax:M2:v:thinking","name":"M2 thinking"}]}]})");

TEST(MiniMaxTurn, FailedLoadThenNewWithDirectoryRootsOnly) {
  // One root is a folder, one a plain file and one does not exist; only the folder may reach the
  // agent.
  Turn t("mcode");
  fs::create_directories(t.dir / "root-a");
  testing_support::write_file(t.dir / "root-file", "x");
  Json result = kModelOption;
  result["sessionId"] = "mm-2";
  auto steps = minimax_open(result, true);
  // Counting goes on from the failed load (2) and session/new (3): permission mode is 4, model 5
  // and prompt 6.
  steps.insert(steps.end(), {await_method("session/set_config_option"), out(result_line(4, {})),
                             await_method("session/set_config_option"), out(result_line(5, {})),
                             await_method("session/prompt"),
                             out(update_line({{"sessionUpdate", "usage_update"}, {"used", 10}, {"size", 100}})),
                             out(update_line({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", "ok"}}}})),
                             out(result_line(6, {{"stopReason", "end_turn"}})), rest()});
  t.script(steps);
  auto request = std::make_shared<LaunchRequest>();
  request->prompt = "go";
  request->session_id = "old";
  // Written in another case than the agent's list on purpose. Together with effort high it has to
  // find m:minimax:M2:v:thinking, as the sixth check on the agent's input shows.
  request->model = "MINIMAX/m2";
  request->effort = "high";
  request->additional_dirs = {(t.dir / "root-a").string(), (t.dir / "root-file").string(), (t.dir / "gone").string()};
  t.start("minimax", request, t.minimax_command());
  auto events = t.finish();
  // A failed load is not an error for the user: the run goes on in a new session and announces the
  // new id.
  EXPECT_EQ(kinds(events), "session usage delta done ");
  EXPECT_EQ(first_of(events, "session"), "mm-2");
  // The prompt result has no usage of its own, so done falls back to the last usage_update: used
  // 10 becomes input_tokens and size 100 the context window.
  EXPECT_EQ(first_of(events, "done")["usage"].dump(), R"({"input_tokens":10,"model_context_window":100})");
  auto lines = t.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], request_line(2, "session/load",
                                   Json::parse(R"({"cwd":")" + t.ws.string() + R"(","mcpServers":[],"sessionId":"old"})")));
  // The granted folders go with session/new only; the load request before it had none.
  EXPECT_EQ(lines[2], request_line(3, "session/new",
                                   Json::parse(R"({"cwd":")" + t.ws.string() + R"(","mcpServers":[],"additionalDirectories":[")" +
                                               (t.dir / "root-a").string() + R"("]})")));
  // Without a permission mode in the request, permissionMode is set to auto, and this comes before
  // the model.
  EXPECT_EQ(lines[3],
            R"({"jsonrpc":"2.0","id":4,"method":"session/set_config_option","params":{"sessionId":"mm-2","configId":"permissionMode","value":"auto"}})");
  EXPECT_EQ(lines[4],
            R"({"jsonrpc":"2.0","id":5,"method":"session/set_config_option","params":{"sessionId":"mm-2","configId":"model","value":"m:minimax:M2:v:thinking"}})");
  EXPECT_EQ(t.start_record()["args"], json::array({"acp"}));
}

// Settings the agent does not offer lead to a warning and not to a failed run. The first turn
// finds neither modes nor a model list; in the second the agent rejects the permission option.
TEST(MiniMaxTurn, WarningsAndThePromptMetaUsage) {
  Turn t("mcode");
  auto steps = minimax_open({{"sessionId", "mm-3"}});
  // No set-up request comes between session/new and the prompt, so the prompt has id 3: a setting
  // that cannot be matched is skipped rather than tried.
  steps.insert(steps.end(),
               {await_method("session/prompt"),
                out(update_line({{"sessionUpdate", "usage_update"}, {"used", 1}, {"size", 2}})),
                out(result_line(3, {{"stopReason", "end_turn"}, {"_meta", {{"inputTokens", 4}, {"outputTokens", 6}}}})), rest()});
  t.script(steps);
  auto request = std::make_shared<LaunchRequest>();
  request->permission_mode = "plan";
  request->model = "nope/x";
  t.start("minimax", request, t.minimax_command());
  auto events = t.finish();
  EXPECT_EQ(kinds(events), "session warn warn usage usage done ");
  std::vector<std::string> warns;
  for (auto& e : events)
    if (e["kind"] == "warn") warns.push_back(e["data"]);
  // The order is fixed: the permission warning comes before the model one.
  EXPECT_EQ(warns, (std::vector<std::string>{"MiniMax CLI 未暴露 Plan 会话模式，本次使用 CLI 自身默认权限策略",
                                             "MiniMax CLI 的模型列表中没有 nope/x，本次使用 CLI 自身默认模型"}));
  // Usage in the prompt result's _meta replaces the earlier usage_update, and the total is worked
  // out: 4 + 6 = 10.
  EXPECT_EQ(first_of(events, "done")["usage"].dump(), R"({"totalTokens":10,"inputTokens":4,"outputTokens":6})");

  Turn u("mcode");
  auto steps2 = minimax_open({{"sessionId", "mm-4"}});
  // Here the option is tried and the agent refuses it. The prompt still follows with id 4, so the
  // refusal must not stop the turn.
  steps2.insert(steps2.end(), {await_method("session/set_config_option"), out(rpc_error_line(3, -32602, "unknown option")),
                               await_method("session/prompt"), out(result_line(4, {})), rest()});
  u.script(steps2);
  auto r2 = std::make_shared<LaunchRequest>();
  r2->permission_mode = "bypass";
  u.start("minimax", r2, u.minimax_command());
  auto events2 = u.finish();
  // The request said "bypass", while the warning gives the full mode name bypassPermissions.
  EXPECT_EQ(first_of(events2, "warn"), "MiniMax CLI 未提供权限模式配置项，本次使用 CLI 自身默认权限策略（请求 bypassPermissions）");
}

TEST(MiniMaxTurn, APermissionAnsweredThroughAnswerQuestion) {
  Turn t("mcode");
  auto steps = minimax_open({{"sessionId", "mm-5"}});
  // Two options share the name "Allow" so that the labels must be made distinct; otherwise the
  // user's answer could not be mapped back to one option id.
  Json ask = {{"sessionId", "mm-5"},
              {"toolCall", {{"toolCallId", "tc-1"}, {"title", " Run ls "}}},
              {"options", Json::parse(R"([{"optionId":"a1","name":"Allow","kind":"allow_once"},
                                          {"optionId":"a2","name":"Allow","kind":"allow_always"},
                                          {"optionId":"r1","name":"Reject","kind":"reject_once"}])")}};
  // Request 41 is awaited, so the agent goes on only once the user has answered. Request 42 is not
  // awaited: the 300 ms let its question appear, and then the prompt ends with it still open.
  steps.insert(steps.end(), {await_method("session/set_config_option"), out(result_line(3, {})),
                             await_method("session/prompt"), out(request_line(41, "session/request_permission", ask)),
                             json{{"await", {{"id", 41}}}}, out(request_line(42, "session/request_permission", ask)),
                             sleep_ms(300), out(result_line(4, {{"stopReason", "end_turn"}})), rest()});
  t.script(steps);
  auto request = std::make_shared<LaunchRequest>();
  t.start("minimax", request, t.minimax_command());
  ASSERT_TRUE(t.recorder->wait_kind("question"));
  auto question = first_of(t.recorder->events(), "question");
  EXPECT_EQ(question["requestId"], "41");
  EXPECT_EQ(question["toolUseId"], "tc-1");
  // The input keeps a map from label to option id, and the second "Allow" becomes "Allow (2)" for
  // a2. The rpcId stays a number so that the response can repeat it, while the event's requestId
  // is the text "41".
  EXPECT_EQ(question["input"].dump(),
            R"x({"questions":[{"question":"Run ls","header":"MiniMax","multiSelect":false,"options":[{"label":"Allow","description":"allow_once"},{"label":"Allow (2)","description":"allow_always"},{"label":"Reject","description":"reject_once"}]}],"minimaxAcp":{"rpcId":41,"options":{"Allow":"a1","Allow (2)":"a2","Reject":"r1"}}})x");
  // A label outside the declared options is rejected without using up the question; the valid
  // answer just after it must still be accepted.
  auto refused = engine::answer_question(*t.state->runs, "mm-5", "41", Json{{"Run ls", "Maybe"}});
  EXPECT_EQ(refused ? "" : refused.error(), "MiniMax only accepts the declared options for this ask (unknown `Maybe`)");
  auto answered = engine::answer_question(*t.state->runs, "mm-5", "41", Json{{"Run ls", "Allow"}});
  ASSERT_TRUE(answered) << answered.error();
  auto events = t.finish();
  // The second ask was still open at the prompt's end: settled before done.
  EXPECT_EQ(kinds(events), "session question question question_settled done ");
  EXPECT_EQ(first_of(events, "question_settled")["requestId"], "42");
  bool found = false;
  // The answer's place among the other lines is not fixed, so the record is searched for it.
  // "Allow" must come back as a1, the first of the two options of that name.
  for (auto& line : t.lines())
    if (line == R"({"jsonrpc":"2.0","id":41,"result":{"outcome":{"outcome":"selected","optionId":"a1"}}})") found = true;
  EXPECT_TRUE(found);
}

// In a plan turn the agent may read files at once, but a write waits for the user. Runs once with
// the write allowed and once with it declined.
TEST(MiniMaxTurn, PlanTurnWritesWaitForTheUser) {
  for (const std::string choice : {"允许", "拒绝"}) {
    SCOPED_TRACE(choice);
    Turn t("mcode");
    // The plan mode has the id p1, so it can only be found by its name "PLAN mode"; the set_mode
    // request must then send the id.
    Json opened = Json::parse(R"({"sessionId":"mm-6","modes":{"availableModes":[{"id":"default"},{"id":"p1","name":"PLAN mode"}]}})");
    auto steps = minimax_open(opened);
    // Both requests are awaited, which fixes the order on the agent's input: initialize,
    // session/new, set_mode, prompt, the answer to 50, the answer to 51. The indexes used below
    // depend on it.
    steps.insert(steps.end(),
                 {await_method("session/set_mode"), out(result_line(3, {})), await_method("session/prompt"),
                  out(request_line(50, "fs/read_text_file", {{"path", "seen.txt"}})), json{{"await", {{"id", 50}}}},
                  out(request_line(51, "fs/write_text_file", {{"path", "plan/out.txt"}, {"content", "written"}})),
                  json{{"await", {{"id", 51}}}}, out(result_line(4, {{"stopReason", "end_turn"}})), rest()});
    t.script(steps);
    testing_support::write_file(t.ws / "seen.txt", "read me");
    auto request = std::make_shared<LaunchRequest>();
    request->permission_mode = "plan";
    t.start("minimax", request, t.minimax_command());
    ASSERT_TRUE(t.recorder->wait_kind("question"));
    auto question = first_of(t.recorder->events(), "question");
    EXPECT_EQ(question["input"]["questions"][0]["question"], "MiniMax 计划模式下请求写入 plan/out.txt");
    // Nothing may be on disk while the question is still open.
    EXPECT_FALSE(fs::exists(t.ws / "plan/out.txt"));
    // Answers are keyed by the question's text, so this key must be exactly the text checked
    // above, path included.
    auto st = engine::answer_question(*t.state->runs, "mm-6", "51",
                                      Json{{"MiniMax 计划模式下请求写入 plan/out.txt", choice}});
    ASSERT_TRUE(st) << st.error();
    t.finish();
    auto lines = t.lines();
    EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"method":"session/set_mode","params":{"sessionId":"mm-6","modeId":"p1"}})");
    EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":50,"result":{"content":"read me"}})");
    if (choice == "允许") {
      EXPECT_EQ(testing_support::read_file(t.ws / "plan/out.txt"), "written");
      EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","id":51,"result":{}})");
    } else {
      // A declined write must not even create the parent folder.
      EXPECT_FALSE(fs::exists(t.ws / "plan"));
      EXPECT_EQ(lines[5],
                R"({"jsonrpc":"2.0","id":51,"error":{"code":-32602,"message":"fs/write_text_file declined by the user"}})");
    }
  }
}

// Unlike a Qoder run, a MiniMax run whose agent dies shows the agent's standard error, with the
// parts that look like credentials replaced.
TEST(MiniMaxTurn, ADeadAgentShowsItsMaskedStandardError) {
  Turn t("mcode");
  t.script({await_method("initialize"), json{{"err", "Traceback\n  at auth: Bearer abc123 token=xyz\n"}}, json{{"exit", 3}}});
  auto request = std::make_shared<LaunchRequest>();
  t.start("minimax", request, t.minimax_command());
  auto events = t.finish();
  EXPECT_EQ(kinds(events), "error ");
  // The bearer value and the token pair each become ***, while the line break and the indent of
  // the original text are kept.
  EXPECT_EQ(first_of(events, "error"), "Traceback\n  at auth: *** ***");
}

TEST(MiniMaxProbe, ModelListAndFailure) {
  Turn t("mcode");
  Json result = kModelOption;
  result["sessionId"] = "probe";
  t.script({await_method("initialize"), out(result_line(1, {})), await_method("session/new"), out(result_line(2, result)),
            rest()});
  auto models = engine::acp::minimax_handshake(t.program.string(), t.ws, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(models) << models.error();
  // The plain and the thinking value become one model with the id minimax/M2, and the name loses
  // the part after the dot. It is current because the session's currentValue is one of its values.
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].id, "minimax/M2");
  EXPECT_EQ((*models)[0].name, std::optional<std::string>("M2"));
  EXPECT_TRUE((*models)[0].current);
  // The session is opened in the system's temporary folder, although the caller passed its own
  // workspace.
  EXPECT_EQ(t.lines()[1], request_line(2, "session/new",
                                       Json::parse(R"({"cwd":")" + fs::temp_directory_path().string() + R"(","mcpServers":[]})")));

  Turn bad("mcode");
  bad.script({await_method("initialize"), out(result_line(1, {})), await_method("session/new"),
              out(rpc_error_line(2, -32000, "not logged in")), rest()});
  auto failed = engine::acp::minimax_handshake(bad.program.string(), bad.ws, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // A probe failure keeps the rpc code and the method in its text, which a prompt failure does
  // not.
  EXPECT_EQ(failed ? "" : failed.error(), "rpc:-32000:session/new: not logged in");
}

// ---------------------------------------------------------------- oh-my-pi plan sessions

const std::string kFresh =
    "OMP ACP 计划会话必须从全新会话开始：审批点（planModeState 与 proposal handler）是纯内存状态，session/load "
    "不会重新注册（acp-agent.ts:670-736 vs 1844-1866），恢复的会话没有可核验的人工等待点。请开新会话发起计划请求。";

// Unlike MiniMax, this agent is put into ACP mode by an option with a value rather than by a
// subcommand.
engine::EngineCommand omp_command(const Turn& t) {
  engine::EngineCommand c;
  c.command.program = t.program.string();
  c.command.args = {"--mode", "acp"};
  c.keep_stdin_open = true;
  return c;
}

// initialize and session/new answered; `opened` is the session/new result.
std::vector<json> omp_open(const Json& opened) {
  return {await_method("initialize"), out(result_line(1, {})), await_method("session/new"), out(result_line(2, opened))};
}

// The plan mode is found among these by its id, as no entry has a name.
const Json kPlanModes = Json::parse(R"({"availableModes":[{"id":"default"},{"id":"plan"}]})");

// A full plan turn, from the client's first line to the done event, with blanks around each
// setting and figures the usage code has to sort out.
TEST(OmpTurn, TheHandshakeThePromptAndItsUsage) {
  Turn t("omp");
  testing_support::write_file(t.ws / "pic.png", "PNGDATA");
  // Set-up takes the client's ids 1 to 5 and the prompt 6. Sizes 0 and -3 are not usable as a
  // context window, so of 0, 400, 500 and -3 the value 500 remains. The request numbered 60 asks
  // to open a link and not to fill in a form, and is awaited, so the turn stops unless the client
  // answers it by itself.
  auto steps = std::vector<json>{
      await_method("initialize"),
      // Asked before the session exists: never answered.
      out(request_line(77, "fs/read_text_file", {{"path", "x"}})), out(result_line(1, {})),
      await_method("session/new"), out(result_line(2, {{"sessionId", " o-1 "}, {"modes", kPlanModes}})),
      await_method("session/set_config_option"), out(result_line(3, {})), await_method("session/set_config_option"),
      out(result_line(4, {})), await_method("session/set_mode"), out(result_line(5, {})),
      await_method("session/prompt"),
      out(update_line({{"sessionUpdate", "usage_update"}, {"size", 0}})),
      out(update_line({{"sessionUpdate", "usage_update"}, {"size", 400}})),
      out(update_line({{"sessionUpdate", "usage_update"}, {"size", 500}})),
      out(update_line({{"sessionUpdate", "usage_update"}, {"size", -3}})),
      out(update_line({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", "planning"}}}})),
      out(request_line(60, "elicitation/create", {{"mode", "url"}, {"message", "open this"}})),
      json{{"await", {{"id", 60}}}},
      out(result_line(6, {{"stopReason", "end_turn"},
                          {"usage", {{"totalTokens", 30}, {"inputTokens", 10}, {"outputTokens", 20}, {"cachedReadTokens", 5},
                                     {"cachedWriteTokens", -1}}}})),
      rest()};
  t.script(steps);
  auto request = std::make_shared<LaunchRequest>();
  request->prompt = "plan it";
  request->model = " openai/gpt ";
  request->effort = " high ";
  // A relative image path is resolved against the workspace, where pic.png was written above.
  request->images = {"pic.png"};
  t.start("omp", request, omp_command(t));
  auto events = t.finish();
  // Here usage_update gives no usage event of its own; the one event comes from the prompt result,
  // with the last usable size added.
  EXPECT_EQ(kinds(events), "session delta usage done ");
  EXPECT_EQ(first_of(events, "session"), "o-1");
  // The cached-read count is renamed to cacheRead and the negative cached-write count is left out.
  // The 500 comes from the session updates, not from the prompt result.
  EXPECT_EQ(first_of(events, "done")["usage"].dump(),
            R"({"totalTokens":30,"inputTokens":10,"outputTokens":20,"cacheRead":5,"model_context_window":500})");
  auto lines = t.lines();
  // Six requests and the answer to 60. Request 77 arrived before there was a session and must
  // leave no line here.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientInfo":{"name":"pallix","version":"0.2.0"},"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"elicitation":{"form":{}}}}})");
  EXPECT_EQ(lines[1], request_line(2, "session/new", Json::parse(R"({"cwd":")" + t.ws.string() + R"(","mcpServers":[]})")));
  EXPECT_EQ(lines[2],
            R"({"jsonrpc":"2.0","id":3,"method":"session/set_config_option","params":{"sessionId":"o-1","configId":"model","value":"openai/gpt"}})");
  EXPECT_EQ(lines[3],
            R"({"jsonrpc":"2.0","id":4,"method":"session/set_config_option","params":{"sessionId":"o-1","configId":"thinking","value":"high"}})");
  EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":5,"method":"session/set_mode","params":{"sessionId":"o-1","modeId":"plan"}})");
  // The image goes inline as base64, so the seven bytes PNGDATA become twelve characters with two
  // of padding, and its type is image/png.
  EXPECT_EQ(lines[5],
            R"({"jsonrpc":"2.0","id":6,"method":"session/prompt","params":{"sessionId":"o-1","prompt":[{"type":"text","text":"plan it"},{"type":"image","data":"UE5HREFUQQ==","mimeType":"image/png"}]}})");
  EXPECT_EQ(lines[6], R"({"jsonrpc":"2.0","id":60,"result":{"action":"cancel"}})");
  EXPECT_EQ(t.start_record()["args"], json::array({"--mode", "acp"}));
  EXPECT_FALSE(engine::registry::get_live_session(*t.state->runs, "o-1"));
  EXPECT_FALSE(engine::registry::get_live_session(*t.state->runs, t.run_id));
}

TEST(OmpTurn, SetUpOutcomes) {
  // One way the set-up can go. The count of lines shows how far the client got: 2 means it stopped
  // after session/new, 3 after set_mode, 4 after the prompt. When spawns is false, the record file
  // must not exist at all.
  struct Case {
    const char* name;
    std::vector<json> steps;
    std::optional<std::string> session_id;
    std::string kinds;
    std::string error;  // empty: none
    std::size_t lines;
    bool spawns = true;
  };
  // A total of 0 tokens is treated as no usage, so done must carry null.
  auto prompt_ok = std::vector<json>{await_method("session/set_mode"), out(result_line(3, {})), await_method("session/prompt"),
                                     out(result_line(4, {{"usage", {{"totalTokens", 0}}}}))};
  // Takes the first list by value because it is changed, and ends with rest() to keep the agent
  // reading until its input closes.
  auto with = [](std::vector<json> a, const std::vector<json>& b) {
    a.insert(a.end(), b.begin(), b.end());
    a.push_back(rest());
    return a;
  };
  // The kinds show the order of the checks: a missing session id or a mode list without plan fails
  // before the session event, while a refused set_mode fails after it. An agent that reports no
  // modes at all is taken to offer plan, but an empty list is not. A non-blank standard error
  // takes the place of a set-up failure's own text.
  std::vector<Case> cases = {
      {"a session id is refused before anything starts", {}, "old", "error ", kFresh, 0, false},
      {"no modes counts as offering plan; no usage without tokens", with(omp_open({{"session_id", "o-2"}}), prompt_ok),
       std::nullopt, "session done ", "", 4},
      {"an empty mode list is refused", with(omp_open({{"sessionId", "o-3"}, {"modes", {{"availableModes", json::array()}}}}), {}),
       std::nullopt, "error ", "OMP 会话未提供 plan 模式（plan.enabled 被关闭），无法进入人工计划审批", 2},
      {"no session id", with(omp_open({{"sessionId", "  "}}), {}), std::nullopt, "error ", "OMP session/new 未返回 sessionId", 2},
      {"a failed set_mode keeps its text with a blank standard error",
       with(omp_open({{"sessionId", "o-4"}}), {await_method("session/set_mode"), out(rpc_error_line(3, -32000, "nope"))}),
       std::nullopt, "session error ", "OMP 进入 plan 模式失败: rpc:-32000:session/set_mode: nope", 3},
      {"the standard-error tail replaces a set-up failure",
       with(omp_open({{"sessionId", "o-5"}}),
            {json{{"err", "  mode plan is disabled\n"}}, await_method("session/set_mode"), out(rpc_error_line(3, -32000, "nope"))}),
       std::nullopt, "session error ", "mode plan is disabled", 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn t("omp");
    t.script(c.steps);
    auto request = std::make_shared<LaunchRequest>();
    request->prompt = "p";
    // Blank settings count as not set, so no config requests are sent and set_mode gets id 3, as
    // the scripted results assume.
    request->model = "  ";
    request->effort = "";
    request->session_id = c.session_id;
    t.start("omp", request, omp_command(t));
    auto events = t.finish();
    EXPECT_EQ(kinds(events), c.kinds);
    if (!c.error.empty()) {
      EXPECT_EQ(first_of(events, "error"), c.error);
    }
    if (c.kinds.find("done") != std::string::npos) {
      EXPECT_TRUE(first_of(events, "done")["usage"].is_null());
    }
    // The agent writes the record, so the file's existence shows whether a child was started.
    EXPECT_EQ(fs::exists(t.program.string() + ".record"), c.spawns);
    if (c.spawns) {
      EXPECT_EQ(t.lines().size(), c.lines);
    }
  }

  // A failure before the child exists is never replaced.
  Turn gone("omp");
  auto request = std::make_shared<LaunchRequest>();
  auto command = omp_command(gone);
  // Only the command's program is changed, so this also shows that the command, and not the
  // program field of the inputs, is what gets spawned.
  command.command.program = (gone.dir / "missing-omp").string();
  gone.start("omp", request, command);
  auto events = gone.finish();
  EXPECT_EQ(kinds(events), "error ");
  EXPECT_TRUE(first_of(events, "error").get<std::string>().starts_with("failed to spawn omp")) << first_of(events, "error");
}

TEST(OmpTurn, AnInterruptEndsWithoutErrorOrUsage) {
  Turn t("omp");
  auto steps = omp_open({{"sessionId", "o-6"}});
  // As with Qoder, the prompt is answered only after session/cancel has been read.
  steps.insert(steps.end(), {await_method("session/set_mode"), out(result_line(3, {})), await_method("session/prompt"),
                             out(update_line({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", "w"}}}})),
                             await_method("session/cancel"),
                             out(result_line(4, {{"stopReason", "cancelled"}, {"usage", {{"totalTokens", 9}}}})), rest()});
  t.script(steps);
  t.start("omp", std::make_shared<LaunchRequest>(), omp_command(t));
  // A delta can come only after the prompt was sent, so no extra pause is needed before the
  // interrupt.
  ASSERT_TRUE(t.recorder->wait_kind("delta"));
  t.cancel->store(true);
  auto events = t.finish();
  EXPECT_EQ(first_of(events, "error"), nullptr);
  // The cancelled result does carry a total of 9 tokens; it must not reach the done event.
  EXPECT_TRUE(first_of(events, "done")["usage"].is_null());
}

// The agent's plan folder for a workspace and session, under PI_CODING_AGENT_DIR.
struct OmpPlanTurn : Turn {
  // The base class is built first, so dir already exists when this path is formed.
  fs::path agent_dir = dir / "agent";
  std::string session_id = "o-7";
  OmpPlanTurn() : Turn("omp") {
    // The environment belongs to the whole process, so the destructor resets it; otherwise later
    // tests would look for plans in this folder. It has to be set before plan_file() is called,
    // which derives the folder name from the environment.
    platform::env::set("PI_CODING_AGENT_DIR", agent_dir.string());
    // Reviews are stored as rows, so these runs need a real database. start() copies state->db
    // into the inputs, which is why it is put in place here and not later.
    auto db = db::Db::open_with_schema(dir / "app.db");
    EXPECT_TRUE(db) << db.error();
    state->db = *db;
  }
  ~OmpPlanTurn() { platform::env::reset("PI_CODING_AGENT_DIR"); }
  // Builds the path with the engine's own folder-name function, so the scripted agent writes the
  // plan where the run will look for it. The session id is part of the path and must equal the one
  // the script returns.
  fs::path plan_file() const {
    auto name = engine::omp_acp::session_folder_name(ws, engine::omp_acp::plan_lookup_from_environment());
    return agent_dir / "sessions" / name / ("2026-01-01_" + session_id) / "local" / "PLAN.md";
  }
  // One plan proposal. The message carries the title in quotes and, after a blank line, a preview
  // of the plan. The preview has the same text as kPlanText, and the review is refused when the
  // plan file differs from it.
  json elicit(int id) const {
    return out(request_line(id, "elicitation/create",
                            {{"mode", "form"},
                             {"message", "Approve plan \"Parser Plan\" and start implementation?\n\n# Parser Plan\n1. read"},
                             {"requestedSchema",
                              {{"type", "object"},
                               {"properties", {{"value", {{"type", "string"}, {"enum", {"Approve and execute", "Refine plan"}}}}}}}}}));
  }
  // The comparison adds 1 for each event of this kind.
  std::size_t count(const std::string& kind) {
    std::size_t n = 0;
    for (auto& e : recorder->events()) n += e["kind"] == kind;
    return n;
  }
  bool wait_count(const std::string& kind, std::size_t n) {
    // 4000 rounds of 5 ms give at least 20 seconds before the wait gives up and returns false.
    for (int i = 0; i < 4000; ++i) {
      if (count(kind) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Looks a question up by the text form of the agent's request id and returns null when it was
  // not asked, so it also serves to prove that no question was raised.
  Json question(const std::string& request_id) {
    for (auto& e : recorder->events())
      if (e["kind"] == "question" && e["data"]["requestId"] == request_id) return e["data"];
    return nullptr;
  }
  bool wait_question(const std::string& request_id) {
    for (int i = 0; i < 4000; ++i) {
      if (!question(request_id).is_null()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Answers a review as the user would. The plan id is a fixed prefix plus the session id, and the
  // revision says which proposal is meant, counted from 1 in the order they came.
  util::Result<engine::PlanRespondOutcome> respond(std::int64_t revision, engine::PlanDecision decision,
                                                   std::optional<std::string> feedback = std::nullopt) {
    engine::PlanDecisionServices services{state->runs, state->db, state->engine_sink};
    return engine::respond_plan_review(services, "omp-acp-plan/" + session_id, revision, decision, feedback);
  }
  std::string rows() {
    // Reads the table from outside the program with the sqlite3 tool, which prints one row to a
    // line with | between the columns, for example 3|approved|Parser Plan|auto.
    std::string command = "sqlite3 '" + (dir / "app.db").string() +
                          "' \"SELECT revision, status, title, exec_permission FROM plan_reviews ORDER BY revision\"";
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (auto n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
      ::pclose(p);
    }
    return text;
  }
  // For lines whose place in the record is not fixed; the text must match as a whole.
  bool saw_line(const std::string& line) const {
    for (auto& l : lines())
      if (l == line) return true;
    return false;
  }
};

// Must stay the same as the preview in elicit(), or each review would be refused as changed.
const std::string kPlanText = "# Parser Plan\n1. read";

// The title also forms the question shown to the user, so an answer to this request is keyed by
// it. The session id matches the one OmpPlanTurn uses.
Json permission_ask(const std::string& title) {
  return {{"sessionId", "o-7"},
          {"toolCall", {{"toolCallId", "t-" + title}, {"title", title}}},
          {"options", Json::parse(R"([{"optionId":"ok","name":"Allow","kind":"allow_once"},
                                      {"optionId":"no","name":"Reject","kind":"reject_once"}])")}};
}

// Follows the write guard through a whole plan turn: on from the start, still on after changes are
// asked for, off after approval, and on again with the next proposal.
TEST(OmpPlan, ReviewedApprovedAndGuardedEndToEnd) {
  OmpPlanTurn t;
  auto steps = omp_open({{"sessionId", t.session_id}, {"modes", kPlanModes}});
  // The agent has to be told this path in its script, so it is worked out before the run starts.
  const auto plan = t.plan_file().string();
  // Awaiting each answer keeps the agent in step with the test. Proposal 70 is not awaited,
  // because 71 replaces it before anyone can answer; 73 and 53 are not awaited either, so both are
  // open when the prompt ends. Reviews count proposals: 70 is revision 1, 71 is 2, 72 is 3 and 73
  // is 4.
  steps.insert(steps.end(), {
      await_method("session/set_mode"), out(result_line(3, {})), await_method("session/prompt"),
      // Before any approval: a permission and a write go to the user.
      out(request_line(50, "session/request_permission", permission_ask("Run make"))), json{{"await", {{"id", 50}}}},
      out(request_line(51, "fs/write_text_file", {{"path", "draft.txt"}, {"content", "d"}})), json{{"await", {{"id", 51}}}},
      // The plan, then two elicitations: the second supersedes the first.
      json{{"write_file", plan}, {"text", kPlanText}}, t.elicit(70), t.elicit(71), json{{"await", {{"id", 71}}}},
      // Sent back for changes: still guarded.
      out(request_line(52, "fs/write_text_file", {{"path", "refined.txt"}, {"content", "r"}})), json{{"await", {{"id", 52}}}},
      t.elicit(72), json{{"await", {{"id", 72}}}},
      // Approved: the ordinary handling, no questions.
      out(request_line(80, "session/request_permission", permission_ask("Run tests"))), json{{"await", {{"id", 80}}}},
      out(request_line(81, "fs/write_text_file", {{"path", "done.txt"}, {"content", "ok"}})), json{{"await", {{"id", 81}}}},
      // A new proposal puts the guard back; left open until the run ends.
      t.elicit(73), out(request_line(53, "fs/write_text_file", {{"path", "late.txt"}, {"content", "l"}})),
      sleep_ms(300), out(result_line(4, {{"stopReason", "end_turn"}})), rest()});
  t.script(steps);
  auto request = std::make_shared<LaunchRequest>();
  request->prompt = "make a plan";
  request->permission_mode = "plan";
  t.start("omp", request, omp_command(t));

  // The agent is waiting for this answer, so the write in step 51 cannot have been sent yet.
  ASSERT_TRUE(t.wait_question("50"));
  EXPECT_EQ(t.question("50")["input"]["questions"][0]["header"], "OMP");
  ASSERT_TRUE(engine::answer_question(*t.state->runs, t.session_id, "50", Json{{"Run make", "Allow"}}));
  ASSERT_TRUE(t.wait_question("51"));
  // The write was asked for but not yet allowed, so the file must not be there.
  EXPECT_FALSE(fs::exists(t.ws / "draft.txt"));
  ASSERT_TRUE(engine::answer_question(*t.state->runs, t.session_id, "51",
                                      Json{{"OMP 计划模式下请求写入 draft.txt", "允许"}}));

  // Waiting for two reviews makes sure that revision 2 exists; answering earlier could meet the
  // proposal that is about to be replaced.
  ASSERT_TRUE(t.wait_count("plan_review", 2));
  auto review = first_of(t.recorder->events(), "plan_review");
  EXPECT_EQ(review["planId"], "omp-acp-plan/o-7");
  EXPECT_EQ(review["content"], kPlanText);
  EXPECT_EQ(review["status"], "awaiting_review");
  // Asking for changes answers elicitation 71 with "Refine plan" and leaves the guard on, as the
  // question for 52 shows next.
  auto changed = t.respond(2, engine::PlanDecision::RequestChanges, "more detail");
  ASSERT_TRUE(changed) << changed.error();

  ASSERT_TRUE(t.wait_question("52"));
  // Declining the write lets the agent go on to its third proposal, and the file must stay absent.
  ASSERT_TRUE(engine::answer_question(*t.state->runs, t.session_id, "52",
                                      Json{{"OMP 计划模式下请求写入 refined.txt", "拒绝"}}));
  ASSERT_TRUE(t.wait_count("plan_review", 3));
  // Approving revision 3 answers 72 and lifts the guard, so requests 80 and 81 must pass without a
  // question.
  auto approved = t.respond(3, engine::PlanDecision::Approve);
  ASSERT_TRUE(approved) << approved.error();

  // That this question appears at all shows that the fourth proposal put the guard back. It is
  // left unanswered on purpose, to see how the run's end deals with it.
  ASSERT_TRUE(t.wait_question("53"));
  auto events = t.finish();

  EXPECT_TRUE(t.saw_line(R"({"jsonrpc":"2.0","id":50,"result":{"outcome":{"outcome":"selected","optionId":"ok"}}})"));
  EXPECT_EQ(testing_support::read_file(t.ws / "draft.txt"), "d");
  EXPECT_TRUE(t.saw_line(R"({"jsonrpc":"2.0","id":71,"result":{"action":"accept","content":{"value":"Refine plan"}}})"));
  EXPECT_FALSE(fs::exists(t.ws / "refined.txt"));
  EXPECT_TRUE(t.saw_line(R"({"jsonrpc":"2.0","id":72,"result":{"action":"accept","content":{"value":"Approve and execute"}}})"));
  EXPECT_TRUE(t.saw_line(R"({"jsonrpc":"2.0","id":80,"result":{"outcome":{"outcome":"selected","optionId":"ok"}}})"));
  // These ids reached the agent's script after the approval, so a question for either would mean
  // that the guard was still on.
  EXPECT_TRUE(t.question("80").is_null());
  EXPECT_TRUE(t.question("81").is_null());
  EXPECT_EQ(testing_support::read_file(t.ws / "done.txt"), "ok");
  // Ending the run must not count as consent: the write behind the open question is dropped.
  EXPECT_FALSE(fs::exists(t.ws / "late.txt"));
  // The superseded proposal gets no result, since an answer to it could be taken as a decision on
  // the newer plan.
  for (auto& line : t.lines()) EXPECT_EQ(line.find(R"("id":70,"result")"), std::string::npos) << line;

  // One row for each of the four proposals, with its last state. The one still open at the end of
  // the run is stored as expired.
  EXPECT_EQ(t.rows(),
            "1|superseded|Parser Plan|auto\n2|changes_requested|Parser Plan|auto\n3|approved|Parser Plan|auto\n"
            "4|expired|Parser Plan|auto\n");
  // What follows the last proposal: its question open, then the run's end.
  std::size_t last = 0;
  // Finds the last proposal, so that only the events after it are compared.
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i]["kind"] == "plan_review") last = i;
  std::string tail;
  for (std::size_t i = last + 1; i < events.size(); ++i) tail += events[i]["kind"].get<std::string>() + " ";
  // Open items are settled before done, first the question and then the review, so done stays the
  // last event.
  EXPECT_EQ(tail, "question question_settled plan_review_settled done ");
}

TEST(OmpPlan, ARefusedReviewFailsTheRunAndAnswersNothing) {
  OmpPlanTurn t;
  auto steps = omp_open({{"sessionId", t.session_id}});
  // The plan file says something else than the preview in the proposal. A review built from either
  // would let the user approve a text the other does not hold, so the run has to fail.
  steps.insert(steps.end(), {await_method("session/set_mode"), out(result_line(3, {})), await_method("session/prompt"),
                             json{{"write_file", t.plan_file().string()}, {"text", "# Another plan\n2. other"}},
                             t.elicit(70), sleep_ms(200), out(result_line(4, {})), rest()});
  t.script(steps);
  t.start("omp", std::make_shared<LaunchRequest>(), omp_command(t));
  auto events = t.finish();
  EXPECT_EQ(kinds(events), "session error ");
  EXPECT_EQ(first_of(events, "error"), "计划文件与 elicitation 预览不一致（提案后正文被改动？），按失败关闭拒绝批准；请让引擎重新提案");
  // No row may be left for a proposal that was refused before it could be reviewed.
  EXPECT_EQ(t.rows(), "");
  // The error ends the agent's turn; the elicitation itself is never answered.
  auto lines = t.lines();
  // The four requests up to the prompt and then the cancel; an answer to elicitation 70 would be a
  // sixth line.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"o-7"}})");
}

}  // namespace

// ---------------------------------------------------------------- the real ACP library

namespace {

// The library's agent behind a wrapper that drops the CLI's arguments.
std::optional<std::string> sdk_wrapper(Turn& t) {
  // The path inside the pinned npm packages; when it is absent the function returns nothing and
  // leaves the program link as it was, and the callers skip.
  const fs::path sdk = testing_support::npm_pins("npm-acp") / "node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js";
  if (!fs::exists(sdk)) return std::nullopt;
  // The program is a link to the shared scripted agent. It is removed first so that the script
  // becomes a file of its own and is not written through the link.
  fs::remove(t.program);
  // exec replaces the shell with node, so the process the run starts and later ends is the agent
  // itself. The arguments the run passes are not handed on.
  testing_support::write_file(t.program, "#!/bin/sh\nexec node '" + std::string(ORVANE_TEST_SOURCE_DIR) +
                                             "/peers/acp_sdk_agent.mjs' '" + sdk.string() + "'\n");
  fs::permissions(t.program, fs::perms::owner_all);
  // The agent's "full" prompt works on this file: the tests expect its text to come back in
  // out.txt with "!" in place of the line break.
  testing_support::write_file(t.ws / "in.txt", "from the tree\n");
  return sdk.string();
}

// Runs the client against a second implementation of the protocol, so a mistake shared by the
// client and the scripted agent would show. The prompt's text chooses what this agent does.
TEST(AcpLibrary, AQoderTurnAndACancelAgainstTheLibrarysAgent) {
  Turn t("qodercli");
  if (!sdk_wrapper(t)) ORVANE_SKIP_WITHOUT_PEER() << "@agentclientprotocol/sdk is not installed (scripts/install-deps.sh)";
  auto request = std::make_shared<LaunchRequest>();
  request->prompt = "full";
  t.start("qoder", request);
  auto events = t.finish();
  EXPECT_EQ(kinds(events), "session thinking delta message message delta done ");
  EXPECT_EQ(first_of(events, "session"), "sdk-1");
  // The text passed through a read and a write request, which shows that both were served in the
  // workspace.
  EXPECT_EQ(testing_support::read_file(t.ws / "out.txt"), "from the tree!");

  Turn c("qodercli");
  ASSERT_TRUE(sdk_wrapper(c));
  auto cancel = std::make_shared<LaunchRequest>();
  cancel->prompt = "cancel";
  c.start("qoder", cancel);
  ASSERT_TRUE(c.recorder->wait_kind("session"));
  // The session event comes before the prompt is sent, so the pause gives the turn time to get
  // there before the interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  c.cancel->store(true);
  auto cancelled = c.finish();
  EXPECT_EQ(kinds(cancelled), "session done ");
  // The agent has to be stopped by the cancel itself; a run that only waited for a time-out would
  // take longer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// The same agent as in the Qoder run, but MiniMax puts the permission to the user, so the turn
// stands still until the question is answered.
TEST(AcpLibrary, AMiniMaxPermissionAgainstTheLibrarysAgent) {
  Turn t("mcode");
  if (!sdk_wrapper(t)) ORVANE_SKIP_WITHOUT_PEER() << "@agentclientprotocol/sdk is not installed (scripts/install-deps.sh)";
  auto request = std::make_shared<LaunchRequest>();
  request->prompt = "full";
  t.start("minimax", request, t.minimax_command());
  ASSERT_TRUE(t.recorder->wait_kind("question"));
  auto question = first_of(t.recorder->events(), "question");
  // The key is the tool call's title, which is also the question's text.
  auto st = engine::answer_question(*t.state->runs, "sdk-1", question["requestId"], Json{{"Write out.txt", "Allow"}});
  ASSERT_TRUE(st) << st.error();
  auto events = t.finish();
  EXPECT_EQ(first_of(events, "error"), nullptr) << kinds(events);
  EXPECT_EQ(testing_support::read_file(t.ws / "out.txt"), "from the tree!");
}

}  // namespace

#include "support/fake_model_api.hpp"

namespace {

// Claude Code's ACP adapter as the Qoder CLI, driving the pinned Claude Code
// against the loopback fake of its model service.
TEST(AcpLibrary, AQoderTurnOfClaudeCodesAcpAdapter) {
  const fs::path adapter = testing_support::npm_pins("npm-acp") / "node_modules/.bin/claude-code-acp";
  if (!fs::exists(adapter)) ORVANE_SKIP_WITHOUT_PEER() << "@zed-industries/claude-code-acp is not installed (scripts/install-deps.sh)";
  // Requests that carry tools get the scripted reply, sent in three pieces; the default covers the
  // others, such as one for a title, so that they do not use the reply up.
  testing_support::FakeModelApi api(json{
      {"replies", json::array({{{"needs_tools", true},
                                {"blocks", json::array({{{"text", "Hello from the fake model"}, {"pieces", 3}}})},
                                {"usage", {{"input_tokens", 5}, {"output_tokens", 3}}}}})},
      {"default", {{"blocks", json::array({{{"text", "a title"}}})}}}});
  Turn t("qodercli");
  // The program is a link to the shared agent, and the script must replace the link, not its
  // target.
  fs::remove(t.program);
  std::string script = "#!/bin/sh\n";
  auto env = testing_support::claude_cli_env(api);
  // A home folder of its own keeps the adapter away from the settings and logins of the account
  // running the tests.
  env["HOME"] = (t.dir / "home").string();
  env["IS_SANDBOX"] = "1";  // the tests run as root, where Claude Code refuses to bypass permissions otherwise
  fs::create_directories(t.dir / "home");
  // Single quotes keep the shell from expanding anything in the values.
  for (auto& [k, v] : env) script += "export " + k + "='" + v + "'\n";
  script += "exec '" + adapter.string() + "'\n";
  testing_support::write_file(t.program, script);
  fs::permissions(t.program, fs::perms::owner_all);
  auto request = std::make_shared<LaunchRequest>();
  request->prompt = "say hello";
  t.start("qoder", request);
  auto events = t.finish();
  // The reply arrives in several deltas, so they are joined before the comparison.
  std::string text;
  for (auto& e : events)
    if (e["kind"] == "delta") text += e["data"].get<std::string>();
  EXPECT_EQ(first_of(events, "error"), nullptr) << kinds(events);
  EXPECT_EQ(text, "Hello from the fake model") << kinds(events);
  EXPECT_FALSE(first_of(events, "done").is_null()) << kinds(events);
  // Shows that the text came by way of the loopback service and that the turn really asked for a
  // model.
  EXPECT_FALSE(api.model_requests().empty());
}

}  // namespace

// ---------------------------------------------------------------- Grok and Kimi

#include "engine/acp/prompt_turn.hpp"
#include "engine/agents/grok/acp_session.hpp"
#include "engine/agents/kimi/acp_session.hpp"

namespace {

// Leaving env empty leaves the command without an environment of its own; the Kimi settings test
// passes one to change how the model is chosen.
engine::EngineCommand acp_command(const Turn& t, std::vector<std::string> args,
                                  std::optional<platform::env::Environment> env = std::nullopt) {
  engine::EngineCommand c;
  c.command.program = t.program.string();
  c.command.args = std::move(args);
  c.command.env = std::move(env);
  c.keep_stdin_open = true;
  return c;
}

// Does for these two engines what Turn::start does for the others: registers the run first, under
// the run id and a continued session id, and then starts the task. Any engine name other than kimi
// starts the Grok turn.
void start_grok_kimi(Turn& t, const std::string& engine, std::shared_ptr<LaunchRequest> request,
                     engine::EngineCommand command) {
  request->workspace = t.ws;
  SessionTaskInputs in;
  in.engine = engine;
  in.run_id = t.run_id;
  in.session_id = request->session_id;
  in.request = request;
  in.program = t.program.string();
  in.command = std::move(command);
  in.sink = t.state->engine_sink;
  in.registry = t.state->runs;
  in.cancel = t.cancel;
  in.pid = 92;
  engine::RunHandles handles;
  handles.run_id = t.run_id;
  handles.pid = 92;
  handles.cancel = t.cancel;
  engine::registry::insert_live_session(*t.state->runs, t.run_id, handles);
  if (request->session_id) engine::registry::insert_live_session_if_absent(*t.state->runs, *request->session_id, handles);
  t.task = engine == "kimi" ? engine::kimi_acp::run_turn(std::move(in)) : engine::grok_acp::run_turn(std::move(in));
}

// All Kimi settings at once, with roots that are good, missing and not a folder, in that order.
TEST(KimiTurn, HandshakeSettingsAndUsage) {
  Turn t("kimi");
  fs::create_directories(t.dir / "root-ok");
  testing_support::write_file(t.dir / "root-file", "x");
  // The agent offers only off and on, so the requested effort high has to be turned into on.
  Json thinking = Json::parse(R"({"sessionId":"k-1","configOptions":[{"id":"thinking","options":[{"value":"off"},{"value":"on"}]}]})");
  // Ids 3 to 5 are model, thinking and mode, and 6 is the prompt.
  t.script({await_method("initialize"), out(result_line(1, {})), await_method("session/new"), out(result_line(2, thinking)),
            await_method("session/set_config_option"), out(result_line(3, {})), await_method("session/set_config_option"),
            out(result_line(4, {})), await_method("session/set_mode"), out(result_line(5, {})), await_method("session/prompt"),
            out(update_line({{"sessionUpdate", "usage_update"}, {"used", 7}, {"size", 70}})),
            out(result_line(6, {{"stopReason", "end_turn"}, {"_meta", {{"inputTokens", 10}, {"outputTokens", 5}, {"cachedReadTokens", 2}}}})),
            rest()});
  auto request = std::make_shared<LaunchRequest>();
  request->prompt = "hi";
  request->model = "k2";
  request->effort = "high";
  request->permission_mode = "plan";
  request->additional_dirs = {(t.dir / "root-ok").string(), (t.dir / "gone").string(), (t.dir / "root-file").string()};
  // The capture has to span the whole turn, because the notes about skipped roots are written
  // while it runs; it is read only after finish().
  testing::internal::CaptureStderr();
  // The key in the command's environment changes the model choice: the agent is then asked for
  // __kimi_env_model__ and not for k2.
  start_grok_kimi(t, "kimi", request,
                  acp_command(t, {"acp"}, platform::env::Environment{{"KIMI_MODEL_API_KEY", "sk-1"}}));
  auto events = t.finish();
  // One note for each unusable root, in the order they were given, and neither names the path.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[kimi] skipping a granted root that no longer exists\n"
            "[kimi] skipping a granted root that is no longer a directory\n");
  // The effort event comes even before the session event. It reports the value really used, on,
  // since that is not what was asked for.
  EXPECT_EQ(kinds(events), "effort session usage usage done ");
  EXPECT_EQ(first_of(events, "effort"), "on");
  // The result's _meta replaces the usage_update. The total is 10 + 5 = 15: the two cached tokens
  // are listed but not added.
  EXPECT_EQ(first_of(events, "done")["usage"].dump(), R"({"totalTokens":15,"inputTokens":10,"outputTokens":5,"cacheRead":2})");
  auto lines = t.lines();
  ASSERT_EQ(lines.size(), 6u);
  // Parsing with the plain json type sorts the keys, so elicitation comes before fs here whatever
  // order the client sent.
  EXPECT_EQ(json::parse(lines[0])["params"]["clientCapabilities"].dump(),
            R"({"elicitation":{"form":{}},"fs":{"readTextFile":true,"writeTextFile":true}})");
  EXPECT_EQ(lines[1], request_line(2, "session/new",
                                   Json::parse(R"({"cwd":")" + t.ws.string() + R"(","mcpServers":[],"additionalDirectories":[")" +
                                               (t.dir / "root-ok").string() + R"("]})")));
  EXPECT_EQ(lines[2],
            R"({"jsonrpc":"2.0","id":3,"method":"session/set_config_option","params":{"sessionId":"k-1","configId":"model","value":"__kimi_env_model__"}})");
  EXPECT_EQ(lines[3],
            R"({"jsonrpc":"2.0","id":4,"method":"session/set_config_option","params":{"sessionId":"k-1","configId":"thinking","value":"on"}})");
  EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":5,"method":"session/set_mode","params":{"sessionId":"k-1","modeId":"plan"}})");
}

// When a stored session cannot be loaded, a Kimi run fails; it does not open a new session as Grok
// and MiniMax do.
TEST(KimiTurn, LoadAndItsFailure) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    Turn t("kimi");
    std::vector<json> steps{await_method("initialize"), out(result_line(1, {})), await_method("session/load")};
    if (fails) {
      steps.push_back(out(rpc_error_line(2, -32002, "session gone")));
    } else {
      steps.insert(steps.end(), {out(result_line(2, {})), await_method("session/set_mode"), out(result_line(3, {})),
                                 await_method("session/prompt"), out(result_line(4, {{"stopReason", "end_turn"}}))});
    }
    steps.push_back(rest());
    t.script(steps);
    auto request = std::make_shared<LaunchRequest>();
    request->session_id = "k-old";
    // A granted folder is given although it must not show in the session/load line below.
    request->additional_dirs = {t.dir.path().string()};
    start_grok_kimi(t, "kimi", request, acp_command(t, {"acp"}));
    auto events = t.finish();
    auto lines = t.lines();
    EXPECT_EQ(lines[1], request_line(2, "session/load",
                                     Json::parse(R"({"cwd":")" + t.ws.string() + R"(","mcpServers":[],"sessionId":"k-old"})")));
    if (fails) {
      EXPECT_EQ(kinds(events), "error ");
      // The text is the method and the agent's message, without the rpc code.
      EXPECT_EQ(first_of(events, "error"), "session/load: session gone");
    } else {
      EXPECT_EQ(kinds(events), "done ");
      // With no permission mode in the request the session runs in the mode yolo. The session id
      // comes from the request, since the load result holds none.
      EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"method":"session/set_mode","params":{"sessionId":"k-old","modeId":"yolo"}})");
    }
  }
}

// A failed load leads to a new session, and a question asked through the agent's extension method
// is shown and answered.
TEST(GrokTurn, FailedLoadThenNewAndAnsweredQuestion) {
  Turn t("grok");
  // The header is blank so that the made-up one, Q1, shows in the question, and multiSelect is
  // absent so that it has to be filled in as false.
  Json ask = {{"toolCallId", "tc-g"}, {"questions", Json::parse(R"([{"question":"Which?","header":" ","options":[{"label":"A"}]}])")}};
  // The failed load has id 2, so session/new is 3 and the prompt 4. The new session id comes
  // inside _meta and is trimmed. Request 61 has no questions, so there is nothing to show the user
  // and the client must answer it alone.
  t.script({await_method("initialize"), out(result_line(1, {})), await_method("session/load"),
            out(rpc_error_line(2, -32002, "gone")), await_method("session/new"),
            out(result_line(3, {{"_meta", {{"sessionId", "  g-2  "}}}})), await_method("session/prompt"),
            out(request_line(60, engine::grok_acp::ask_user_question_method(), ask)), json{{"await", {{"id", 60}}}},
            out(request_line(61, engine::grok_acp::ask_user_question_method(), {{"questions", Json::array()}})),
            json{{"await", {{"id", 61}}}}, out(result_line(4, {{"stopReason", "end_turn"}})), rest()});
  auto request = std::make_shared<LaunchRequest>();
  request->session_id = "g-old";
  request->model = "grok-4";
  request->effort = "high";
  start_grok_kimi(t, "grok", request, acp_command(t, {"agent", "--always-approve", "stdio"}));
  ASSERT_TRUE(t.recorder->wait_kind("question"));
  auto question = first_of(t.recorder->events(), "question");
  EXPECT_EQ(question["toolUseId"], "tc-g");
  EXPECT_EQ(question["input"].dump(),
            R"({"questions":[{"question":"Which?","header":"Q1","multiSelect":false,"options":[{"label":"A"}]}],"grokAcp":{"rpcId":60}})");
  // The answer goes to the new session g-2, not to the g-old the run was started with, so the run
  // has to be registered again under the id it received.
  auto st = engine::answer_question(*t.state->runs, "g-2", "60", Json{{"Which?", Json::array({"A"})}});
  ASSERT_TRUE(st) << st.error();
  auto events = t.finish();
  EXPECT_EQ(kinds(events), "session question done ");
  EXPECT_EQ(first_of(events, "session"), "g-2");
  auto lines = t.lines();
  // Model and effort are set in the request, yet neither may be sent over the protocol for this
  // engine.
  for (auto& line : lines) {
    EXPECT_EQ(line.find("set_config_option"), std::string::npos);
    EXPECT_EQ(line.find("set_mode"), std::string::npos);
  }
  // The answers keep the shape in which they were given, a list of labels under the question's
  // text.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"jsonrpc":"2.0","id":60,"result":{"outcome":"accepted","answers":{"Which?":["A"]}}})"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"jsonrpc":"2.0","id":61,"result":{"outcome":"cancelled"}})"),
            lines.end());
}

// The ask-user-question extension reaches the user from a Kimi agent as well.
TEST(KimiTurn, TheAskUserQuestionExtensionIsAnsweredToo) {
  Turn t("kimi");
  Json ask = {{"toolCallId", "tc-k"}, {"questions", Json::parse(R"([{"question":"Which?","header":"H","options":[{"label":"A"}]}])")}};
  t.script({await_method("initialize"), out(result_line(1, {})), await_method("session/new"),
            out(result_line(2, {{"sessionId", "k-7"}})), await_method("session/set_mode"), out(result_line(3, {})),
            await_method("session/prompt"), out(request_line(60, engine::grok_acp::ask_user_question_method(), ask)),
            json{{"await", {{"id", 60}}}}, out(result_line(4, {{"stopReason", "end_turn"}})), rest()});
  start_grok_kimi(t, "kimi", std::make_shared<LaunchRequest>(), acp_command(t, {"acp"}));
  ASSERT_TRUE(t.recorder->wait_kind("question"));
  auto question = first_of(t.recorder->events(), "question");
  EXPECT_EQ(question["toolUseId"], "tc-k");
  // The marker is named grokAcp for this engine too, since it stands for the kind of request and
  // not for the agent.
  EXPECT_EQ(question["input"]["grokAcp"], (Json{{"rpcId", 60}})) << question.dump();
  auto st = engine::answer_question(*t.state->runs, "k-7", "60", Json{{"Which?", Json::array({"A"})}});
  ASSERT_TRUE(st) << st.error();
  auto events = t.finish();
  EXPECT_EQ(first_of(events, "error"), nullptr) << kinds(events);
  auto lines = t.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"jsonrpc":"2.0","id":60,"result":{"outcome":"accepted","answers":{"Which?":["A"]}}})"),
            lines.end());
}

// Four kinds of request in one plan turn, each awaited: a link to open, which is declined without
// asking, then a form, a permission and a write, which all go to the user.
TEST(KimiTurn, FormsAndThePlanGuard) {
  Turn t("kimi");
  // The form has one required field whose choices are given as constants, so the answer "blue"
  // must come back under the field's name, colour, and not under the question's text.
  Json form = Json::parse(R"({"mode":"form","message":"Pick a colour","toolCallId":"e1","requestedSchema":{"properties":{
    "colour":{"title":"Colour","oneOf":[{"const":"red"},{"const":"blue","description":"calm"}]}},"required":["colour"]}})");
  Json url_form = Json::parse(R"({"mode":"url","requestedSchema":{"properties":{},"required":[]}})");
  // There is no tool call and so no title; the question falls back to a general text, which the
  // answer below has to use as its key.
  Json ask = {{"options", Json::parse(R"([{"optionId":"ok","name":"Allow","kind":"allow_once"}])")}};
  t.script({await_method("initialize"), out(result_line(1, {})), await_method("session/new"),
            out(result_line(2, {{"sessionId", "k-5"}})), await_method("session/set_mode"), out(result_line(3, {})),
            await_method("session/prompt"), out(request_line(70, "elicitation/create", url_form)),
            json{{"await", {{"id", 70}}}}, out(request_line(71, "elicitation/create", form)), json{{"await", {{"id", 71}}}},
            out(request_line(72, "session/request_permission", ask)), json{{"await", {{"id", 72}}}},
            out(request_line(73, "fs/write_text_file", {{"path", "k.txt"}, {"content", "kimi"}})),
            json{{"await", {{"id", 73}}}}, out(result_line(4, {{"stopReason", "end_turn"}})), rest()});
  auto request = std::make_shared<LaunchRequest>();
  request->permission_mode = "plan";
  start_grok_kimi(t, "kimi", request, acp_command(t, {"acp"}));
  // Waits up to 400 rounds of 10 ms for the question with this id, answers it and returns its
  // input for further checks. When the question does not come, it records a failure and returns
  // null, so the test goes on.
  auto answer_next = [&](const std::string& id, const Json& answers) {
    for (int i = 0; i < 400; ++i) {
      for (auto& e : t.recorder->events())
        if (e["kind"] == "question" && e["data"]["requestId"] == id) {
          auto st = engine::answer_question(*t.state->runs, "k-5", id, answers);
          EXPECT_TRUE(st) << st.error();
          return e["data"]["input"];
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no question " << id;
    return Json();
  };
  // Sends an empty answer to the form as soon as it appears. The required field is missing, so
  // this must be refused and leave the form open for the real answer that follows.
  auto refused = [&] {
    for (int i = 0; i < 400; ++i) {
      for (auto& e : t.recorder->events())
        if (e["kind"] == "question" && e["data"]["requestId"] == "71")
          return engine::answer_question(*t.state->runs, "k-5", "71", Json::object());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return util::Status(util::fail("no question"));
  }();
  EXPECT_EQ(refused ? "" : refused.error(), "Answer every Kimi question before submitting");
  answer_next("71", Json{{"Pick a colour", "blue"}});
  auto permission = answer_next("72", Json{{"Kimi 请求执行一个操作", "Allow"}});
  EXPECT_EQ(permission["questions"][0]["header"], "Kimi");
  auto write = answer_next("73", Json{{"Kimi 计划模式下请求写入 k.txt", "允许"}});
  // The question for a write carries the path in its input as well as in its text.
  EXPECT_EQ(write["acpWrite"]["path"], "k.txt");
  auto events = t.finish();
  EXPECT_EQ(first_of(events, "error"), nullptr) << kinds(events);
  EXPECT_EQ(testing_support::read_file(t.ws / "k.txt"), "kimi");
  auto lines = t.lines();
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  // This answer was given without the user: no question 70 is ever answered by the test, yet the
  // agent waited for the response before it went on.
  EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":70,"result":{"action":"decline"}})"));
  EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":71,"result":{"action":"accept","content":{"colour":"blue"}}})"));
  EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":72,"result":{"outcome":{"outcome":"selected","optionId":"ok"}}})"));
  EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":73,"result":{}})"));
  // The label names the engine in the builder's failures.
  auto bad = engine::acp::answer_permission(Json::parse(R"({"rpcId":1,"options":{},"label":"Kimi"})"), Json{{"q", "x"}});
  EXPECT_EQ(bad ? "" : bad.error(), "Kimi only accepts the declared options for this ask (unknown `x`)");
}

}  // namespace

namespace {

// Neither engine has a plan mode set here, so the library's agent runs through its permission and
// its file requests without a question.
TEST(AcpLibrary, GrokAndKimiTurnsAgainstTheLibrarysAgent) {
  for (std::string engine : {"grok", "kimi"}) {
    SCOPED_TRACE(engine);
    Turn t(engine);
    if (!sdk_wrapper(t)) ORVANE_SKIP_WITHOUT_PEER() << "@agentclientprotocol/sdk is not installed (scripts/install-deps.sh)";
    auto request = std::make_shared<LaunchRequest>();
    request->prompt = "full";
    start_grok_kimi(t, engine, request, acp_command(t, {"acp"}));
    auto events = t.finish();
    // Outside plan mode the permission is granted through its first allow option.
    EXPECT_EQ(kinds(events), "session thinking delta message message delta done ");
    // The same round trip as in the Qoder run: in.txt read and out.txt written through the client.
    EXPECT_EQ(testing_support::read_file(t.ws / "out.txt"), "from the tree!");
  }
}

TEST(KimiTurn, AnAutoTurnAnswersAtOnceAndFailuresReadAsTheAgentSaysThem) {
  Turn t("kimi");
  // The refusal is listed first, so this shows that the allow option is searched for and not
  // simply the first one taken.
  Json ask = {{"options", Json::parse(R"([{"optionId":"no","kind":"reject_once"},{"optionId":"ok","kind":"allow_once"}])")}};
  // Both requests are awaited with no user to answer them; the turn would stand still if either
  // raised a question.
  t.script({await_method("initialize"), out(result_line(1, {})), await_method("session/new"),
            out(result_line(2, {{"sessionId", "k-7"}})), await_method("session/set_mode"), out(result_line(3, {})),
            await_method("session/prompt"), out(request_line(80, "session/request_permission", ask)),
            json{{"await", {{"id", 80}}}}, out(request_line(81, "fs/write_text_file", {{"path", "auto.txt"}, {"content", "a"}})),
            json{{"await", {{"id", 81}}}}, out(rpc_error_line(4, -32603, "Internal error")), rest()});
  auto request = std::make_shared<LaunchRequest>();
  request->permission_mode = "auto";
  start_grok_kimi(t, "kimi", request, acp_command(t, {"acp"}));
  auto events = t.finish();
  EXPECT_EQ(kinds(events), "session error ");
  // The prompt's failure comes without its rpc code, and what the agent had written before it
  // stays on disk.
  EXPECT_EQ(first_of(events, "error"), "session/prompt: Internal error");
  EXPECT_EQ(testing_support::read_file(t.ws / "auto.txt"), "a");
  auto lines = t.lines();
  // With no folders granted, the request still carries the member as an empty list.
  EXPECT_EQ(json::parse(lines[1])["params"]["additionalDirectories"], json::array());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"jsonrpc":"2.0","id":80,"result":{"outcome":{"outcome":"selected","optionId":"ok"}}})"),
            lines.end());

  // A blank sessionId counts as none, and the value under "id" is not used in its place.
  Turn blank("kimi");
  blank.script({await_method("initialize"), out(result_line(1, {})), await_method("session/new"),
                out(result_line(2, {{"sessionId", ""}, {"id", "x"}})), rest()});
  auto r2 = std::make_shared<LaunchRequest>();
  start_grok_kimi(blank, "kimi", r2, acp_command(blank, {"acp"}));
  EXPECT_EQ(first_of(blank.finish(), "error"), "Kimi session handshake returned no sessionId");
}

}  // namespace

namespace {

// A granted root whose parent cannot be searched: as root the turn runs in a
// child without the capabilities that bypass the check.
TEST(KimiTurn, ARootUnderAnUnreadableFolderFailsTheTurn) {
  testing_support::ScratchDir dir("kimi-locked");
  // The order matters: the inner folder has to exist before its parent loses all its permissions.
  fs::create_directories(dir / "locked/root");
  ::chmod((dir / "locked").c_str(), 0);
  const auto root = (dir / "locked/root").string();
  // The child relies on setpriv to change its capability bounding set, so this way of running the
  // check is for root.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "runs as root only (an ordinary account is refused the same way without setpriv)";
  }
  auto setpriv = platform::process::find_program("setpriv");
  if (!setpriv) ORVANE_SKIP_WITHOUT_PEER();
  platform::process::SpawnOptions o;
  o.program = *setpriv;
  // Root ignores file permissions through two capabilities. Taking both out of the bounding set
  // before this same test program is started again means the child is refused like an ordinary
  // account. The filter picks the one disabled test written for it.
  o.args = {"--bounding-set", "-dac_override,-dac_read_search", "--", fs::read_symlink("/proc/self/exe").string(),
            "--gtest_also_run_disabled_tests", "--gtest_filter=KimiTurn.DISABLED_LockedRootChild"};
  // Starts from the usual child environment and adds the folder's path, which is how the child
  // learns what to test.
  o.env = platform::env::child_environment();
  (*o.env)["ORVANE_ACP_LOCKED_ROOT"] = root;
  o.stdout_mode = platform::process::Stdio::Pipe;
  o.stderr_mode = platform::process::Stdio::Pipe;
  auto run = platform::process::run_with_timeout(o, std::chrono::seconds(60));
  ::chmod((dir / "locked").c_str(), 0700);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->stdout_text << run->stderr_text;
  // A run that skips its test or matches none also exits with success, so the output must say that
  // one test passed.
  EXPECT_NE(run->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << run->stdout_text;
}

// Disabled so that an ordinary run leaves it out; the test above starts it by name.
TEST(KimiTurn, DISABLED_LockedRootChild) {
  auto root = platform::env::get("ORVANE_ACP_LOCKED_ROOT");
  if (!root) GTEST_SKIP() << "runs as the child of ARootUnderAnUnreadableFolderFailsTheTurn";
  Turn t("kimi");
  // session/new is left without an answer, because the folder check has to fail the turn before
  // that request is sent.
  t.script({await_method("initialize"), out(result_line(1, {})), rest()});
  auto request = std::make_shared<LaunchRequest>();
  request->additional_dirs = {*root};
  start_grok_kimi(t, "kimi", request, acp_command(t, {"acp"}));
  auto events = t.finish();
  EXPECT_EQ(kinds(events), "error ");
  // A folder that cannot be checked is not the same as one that is gone: a missing root is skipped
  // with a note, but here the turn ends with the system's reason.
  EXPECT_EQ(first_of(events, "error"), "Kimi additional directory " + *root + ": Permission denied");
  // The one line is initialize, so the check falls between it and opening the session.
  EXPECT_EQ(t.lines().size(), 1u);
}

}  // namespace

namespace {

// Polls the agent's record for up to 1000 rounds of 5 ms, about 5 seconds. It shows that the agent
// has read the request, which an event on the client's side would not prove.
bool wait_for_line(const Turn& t, const std::string& method) {
  for (int i = 0; i < 1000; ++i) {
    for (auto& line : t.lines())
      if (line.find("\"method\":\"" + method + "\"") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// An interrupt ends the turn quietly wherever it lands: a Grok load it cuts
// short is not replaced by a new session, and a Kimi prompt it cancels ends
// done without usage.
TEST(GrokKimiTurn, AnInterruptEndsWithoutErrorOrUsage) {
  {
    Turn t("grok");
    // The load is not answered, so the interrupt lands while it is pending.
    t.script({await_method("initialize"), out(result_line(1, {})), await_method("session/load"), rest()});
    auto request = std::make_shared<LaunchRequest>();
    request->session_id = "g-old";
    start_grok_kimi(t, "grok", request, acp_command(t, {"agent", "stdio"}));
    ASSERT_TRUE(wait_for_line(t, "session/load"));
    t.cancel->store(true);
    auto events = t.finish();
    EXPECT_EQ(first_of(events, "error"), nullptr) << kinds(events);
    EXPECT_EQ(first_of(events, "session"), nullptr) << kinds(events);
    auto lines = t.lines();
    // A failed load normally leads to session/new; after an interrupt that must not happen, or the
    // user would get a session nobody asked for.
    for (auto& line : lines) EXPECT_EQ(line.find("session/new"), std::string::npos) << line;
    // No cancel is sent either, as there is no prompt running that it could stop.
    EXPECT_EQ(json::parse(lines.back())["method"], "session/load");
  }
  {
    Turn t("kimi");
    t.script({await_method("initialize"), out(result_line(1, {})), await_method("session/new"),
              out(result_line(2, {{"sessionId", "k-9"}})), await_method("session/set_mode"), out(result_line(3, {})),
              await_method("session/prompt"), await_method("session/cancel"),
              out(result_line(4, {{"stopReason", "cancelled"}, {"_meta", {{"inputTokens", 3}, {"outputTokens", 1}}}})),
              rest()});
    auto request = std::make_shared<LaunchRequest>();
    request->prompt = "p";
    start_grok_kimi(t, "kimi", request, acp_command(t, {"acp"}));
    // Waiting for the prompt in the record makes sure that the interrupt falls within the prompt
    // and not within the set-up.
    ASSERT_TRUE(wait_for_line(t, "session/prompt"));
    t.cancel->store(true);
    auto events = t.finish();
    EXPECT_EQ(first_of(events, "error"), nullptr) << kinds(events);
    ASSERT_FALSE(first_of(events, "done").is_null()) << kinds(events);
    // The cancelled result carries token counts in _meta, and they must not appear here.
    EXPECT_TRUE(first_of(events, "done")["usage"].is_null());
    EXPECT_EQ(t.lines().back(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"k-9"}})");
  }
}

// A stalled prompt: a question the user dismisses is cancelled on the agent's
// input, the one still open is settled, and the failure shows what the agent
// printed on its standard error, keys masked.
TEST(GrokTurn, APromptTimeOutShowsTheAgentsMaskedStandardError) {
  // The time-out is shared by the whole process. This object notes the old value before it is
  // changed and puts it back when the test is left, also when an ASSERT returns early.
  struct Restore {
    std::chrono::milliseconds was = engine::acp::prompt_timeout();
    ~Restore() { engine::acp::set_prompt_timeout(was); }
  } restore;
  // Long enough for the test to dismiss the first question and for the second to appear, as both
  // have to happen before the prompt runs out.
  engine::acp::set_prompt_timeout(std::chrono::milliseconds(1500));
  Turn t("grok");
  Json ask = {{"questions", Json::parse(R"([{"question":"Go on?","options":[{"label":"yes"}]}])")}};
  // Request 89 is awaited, so 90 is sent only after the dismissal has reached the agent. The
  // prompt itself is not answered, which leaves the time-out as the way for the turn to end.
  t.script({await_method("initialize"), out(result_line(1, {})), await_method("session/new"),
            out(result_line(2, {{"sessionId", "g-7"}})), await_method("session/prompt"),
            out(request_line(89, engine::grok_acp::ask_user_question_method(), ask)), json{{"await", {{"id", 89}}}},
            out(request_line(90, engine::grok_acp::ask_user_question_method(), ask)),
            json{{"err", "Error: upstream stalled\n    at fetch (net.js:10:5)\n    Authorization: Bearer sk-live-123\n"}},
            rest()});
  auto request = std::make_shared<LaunchRequest>();
  request->prompt = "p";
  start_grok_kimi(t, "grok", request, acp_command(t, {"agent", "stdio"}));
  ASSERT_TRUE(t.recorder->wait_kind("question"));
  // No value in place of the answers means that the user dismissed the question.
  auto dismissed = engine::answer_question(*t.state->runs, "g-7", "89", std::nullopt);
  ASSERT_TRUE(dismissed) << dismissed.error();
  auto events = t.finish();
  EXPECT_EQ(kinds(events), "session question question question_settled error ");
  // Only 90 is settled by the run's end, since 89 was already closed by the dismissal.
  EXPECT_EQ(first_of(events, "question_settled")["requestId"], "90");
  // The agent's own lines take the place of a plain time-out text. Everything after
  // "Authorization: " is masked, while the stack line and the indents stay readable.
  EXPECT_EQ(first_of(events, "error"), "Error: upstream stalled\n    at fetch (net.js:10:5)\n    Authorization: ***");
  auto lines = t.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"jsonrpc":"2.0","id":89,"result":{"outcome":"cancelled"}})"),
            lines.end());
}

}  // namespace
