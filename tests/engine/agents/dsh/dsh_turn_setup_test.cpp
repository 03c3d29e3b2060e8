// The DSH turn's set-up against the scripted host: the calls in order with
// their exact arguments, and the texts that end a turn.
#include <gtest/gtest.h>

#include "engine/support.hpp"
#include "core/event_sink.hpp"
#include "dsh_host/manager.hpp"
#include "dsh_turn.hpp"
#include "engine/agents/dsh/turn.hpp"
#include "dsh_host/fake_host.hpp"
#include "settings/store.hpp"
#include "support/loopback_port.hpp"

namespace {

using dsh_test::FakeHost;
using nlohmann::ordered_json;
using Env = std::map<std::string, std::string>;
using namespace engine;
using dsh_turn_test::ok;

// A refusal with a fixed code. The error texts expected below quote the message but not the code,
// so cases need to vary only the message.
std::string refused_with(const std::string& message) {
  return ordered_json{{"type", "server-response"},
                      {"result", {{"ok", false}, {"error", {{"code", "x/refused"}, {"message", message}}}}}}.dump();
}

// Fixture that calls set_up_turn directly, without the spawner or a stream, so a test sees the
// returned setup or error itself. The host runs with FAKE_DSH_AUTH set to "none", and no
// credentials are stored here.
struct SetupTurn {
  dsh_test::ScratchHome home;
  FakeHost fake{Env{{"FAKE_DSH_AUTH", "none"}}};
  std::shared_ptr<engine_test::Recorder> recorder = std::make_shared<engine_test::Recorder>();
  std::shared_ptr<event_sink::EventSink> sink = event_sink::engine_event_sink(recorder);
  reader::RunReaderContext run;
  reader::RunEventContext ctx;
  dsh_host::DshHostState host;
  settings::AppSettings settings = settings::default_app_settings();
  LaunchRequest request;

  SetupTurn() {
    run.engine = "dsh";
    run.run_id = "run-s";
    run.sink = sink;
    run.registry = std::make_shared<Registries>();
    // The port goes straight into the settings object passed to set_up_turn; unlike the whole-turn
    // fixture, no settings file is written.
    settings.dsh_port = fake.port();
    request.workspace = "/tmp/ws";
    request.prompt = "hi";
  }
  // Starts from replies that let the set-up succeed and lays the given bodies over them: a known
  // method is replaced, a new one such as session/selectModel is added. Every body goes out with
  // status 200, so refusals are told by the envelope alone.
  void replies(std::map<std::string, std::string> bodies) {
    ordered_json all = {{"workspace/create", {{"status", 200}, {"body", ok({{"workspace", {{"workspaceId", "w1"}}}})}}},
                        {"session/create", {{"status", 200}, {"body", ok({{"sessionId", "s-new"}})}}},
                        {"commands/list", {{"status", 200}, {"body", ok(ordered_json::array({{{"name", "plan"}}}))}}}};
    for (auto& [method, body] : bodies) all[method] = {{"status", 200}, {"body", body}};
    fake.set_replies(all);
  }
  util::Result<dsh_session::TurnSetup> go() { return dsh_session::set_up_turn({run, ctx}, request, host, settings); }
  // The RPC calls the host saw: method and arguments.
  std::vector<std::pair<std::string, ordered_json>> calls() {
    std::vector<std::pair<std::string, ordered_json>> out;
    for (auto& r : fake.records()) {
      std::string target = r["target"];
      if (target.rfind("/api/", 0) != 0 || r["method"] != "POST") continue;
      auto body = ordered_json::parse(std::string(r["body"]), nullptr, false);
      if (body.is_discarded() || !body.contains("payload")) continue;
      // Describe calls are dropped wherever they occur, not just before workspace/create as in
      // Turn::calls(). A test built on this list cannot tell whether the set-up itself made one.
      if (body["method"] == "settings/describe" || target == "/api/describe") continue;
      out.emplace_back(body["method"], body["payload"]["args"]);
    }
    return out;
  }
  std::vector<ordered_json> events() {
    // Events go through the sink before they reach the recorder, so it is flushed first; reading
    // the recorder straight away could miss the latest ones.
    sink->flush();
    std::vector<ordered_json> out;
    for (auto& e : recorder->events())
      if (e["kind"] != "generating") out.push_back(e);
    return out;
  }
};

std::vector<std::string> methods(const std::vector<std::pair<std::string, ordered_json>>& calls) {
  std::vector<std::string> out;
  for (auto& c : calls) out.push_back(c.first);
  return out;
}

}  // namespace

// The request continues "s-old" but the host answers "s-new", and the answered id is the one used
// in the result and in the later calls. The order also matters: the plan command is looked up
// before the model is selected.
TEST(DshTurnSetup, CallsInOrderWithExactArguments) {
  SetupTurn s;
  s.replies({});
  s.request.session_id = "s-old";
  // The split is at the first slash, so "openai/gpt/5" gives provider "openai" and model "gpt/5".
  // The effort below is trimmed to "high" and sent under two keys.
  s.request.model = "openai/gpt/5";
  s.request.effort = "  high ";
  s.request.permission_mode = "plan";
  auto r = s.go();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->workspace_id, "w1");
  EXPECT_EQ(r->session_id, "s-new");
  EXPECT_TRUE(r->plan_mode);
  auto calls = s.calls();
  ASSERT_EQ(methods(calls), (std::vector<std::string>{"workspace/create", "session/create", "commands/list",
                                                      "session/selectModel"}));
  EXPECT_EQ(calls[0].second.dump(), R"({"request":{"path":"/tmp/ws"}})");
  EXPECT_EQ(calls[1].second.dump(), R"({"request":{"workspaceId":"w1","sessionId":"s-old"}})");
  EXPECT_EQ(calls[2].second.dump(), R"({"agentId":"s-new"})");
  EXPECT_EQ(calls[3].second.dump(),
            R"({"request":{"sessionId":"s-new","provider":"openai","model":"gpt/5","effort":"high","reasoningEffort":"high"}})");
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["kind"], "session");
}

// A model is selected only when both sides of the slash are non-empty; "nomodel", "/m" and "p/"
// cause no call, and neither does an effort without a model. An effort of blanks counts as absent,
// so both of its keys are left out.
TEST(DshTurnSetup, ModelAndEffortForms) {
  struct Case { std::optional<std::string> model, effort; std::string select; };
  for (auto& c : std::vector<Case>{
           {"p/m", std::nullopt, R"({"request":{"sessionId":"s-new","provider":"p","model":"m"}})"},
           {"p/m", "   ", R"({"request":{"sessionId":"s-new","provider":"p","model":"m"}})"},
           {"nomodel", "high", ""},
           {"/m", std::nullopt, ""},
           {"p/", std::nullopt, ""},
           {std::nullopt, "high", ""}}) {
    // Each case needs its own fixture, because the host keeps its records and calls from an
    // earlier case would spoil the counts.
    SetupTurn s;
    s.replies({});
    s.request.model = c.model;
    s.request.effort = c.effort;
    ASSERT_TRUE(s.go());
    auto calls = s.calls();
    if (c.select.empty()) {
      // Two calls are workspace/create and session/create. commands/list is not among them since
      // these requests do not ask for plan mode.
      EXPECT_EQ(calls.size(), 2u) << c.model.value_or("(none)");
    } else {
      ASSERT_EQ(calls.size(), 3u);
      EXPECT_EQ(calls[2].second.dump(), c.select);
    }
  }
}

// A refused session/selectModel does not fail the set-up: the turn goes on with the session's
// current model, and the warning names the model without its provider, "m1" for "p/m1".
TEST(DshTurnSetup, RefusedModelWarnsAndContinuedIdIsQuiet) {
  SetupTurn s;
  s.replies({{"session/selectModel", refused_with("no such model")}, {"session/create", ok({{"sessionId", "s-old"}})}});
  s.request.session_id = "s-old";
  // The context already holds the id that session/create will answer, which is what keeps the
  // session event from being sent.
  s.ctx.session_id = "s-old";
  s.request.model = "p/m1";
  ASSERT_TRUE(s.go());
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 1u);  // no session event: the id did not change
  EXPECT_EQ(ev[0]["kind"], "warn");
  EXPECT_EQ(ev[0]["data"], "模型切换未生效，继续使用会话当前模型：m1");
}

// Each case breaks one step and lists the calls up to and including it, which proves that nothing
// is sent afterwards. A sessionId of 5 counts as missing because it is not a string, and a refused
// commands/list gets the plan text in front of the refusal's own text.
TEST(DshTurnSetup, FailuresEndTheTurnWithTheirText) {
  struct Case { std::map<std::string, std::string> replies; std::string permission; std::string text; std::vector<std::string> calls; };
  std::string no_plan = "当前 dsh host 未组合 plan-mode 插件（commands/list 无 plan 命令），无法进入计划审批模式；不会降级为 auto 执行";
  for (auto& c : std::vector<Case>{
           {{{"workspace/create", ok({{"workspace", ordered_json::object()}})}}, "auto", "workspace/create 未返回 workspaceId", {"workspace/create"}},
           {{{"session/create", ok({{"sessionId", 5}})}}, "auto", "session/create 未返回 sessionId", {"workspace/create", "session/create"}},
           {{{"commands/list", ok(ordered_json::array({{{"name", "other"}}}))}}, "plan", no_plan, {"workspace/create", "session/create", "commands/list"}},
           {{{"commands/list", refused_with("busy")}}, "plan", "无法确认 host 的 plan 命令（commands/list 失败）：commands/list 被拒绝：busy",
            {"workspace/create", "session/create", "commands/list"}},
           {{{"workspace/create", refused_with("bad path")}}, "auto", "workspace/create 被拒绝：bad path", {"workspace/create"}}}) {
    SetupTurn s;
    s.replies(c.replies);
    s.request.permission_mode = c.permission;
    s.request.model = "p/m";  // the plan check comes before the model
    auto r = s.go();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(methods(s.calls()), c.calls);
  }
  {
    SetupTurn s;
    s.replies({});
    // With images and no model in the request, the set-up asks session/modelCatalog for the
    // current one. No reply is scripted for that method, so the provider stays unknown and the
    // turn ends there.
    s.request.images = {"   ", "data:image/png;base64,AAAA"};
    auto r = s.go();
    ASSERT_FALSE(r);
    // the model names no provider, and the host reports no current one
    EXPECT_EQ(r.error(), "DSH 需要先选定模型才能发送图片：host 未报告当前 provider/model");
    EXPECT_EQ(methods(s.calls()), (std::vector<std::string>{"workspace/create", "session/create", "session/modelCatalog"}));
  }
}

TEST(DshTurnSetup, AHostThatCannotStartGivesItsText) {
  SetupTurn s;
  // Nothing listens on this port and the program path does not exist, so the host can be neither
  // reached nor started.
  s.settings.dsh_port = testing_support::closed_port();
  s.settings.extra["dshBin"] = util::strict_json::Value::of_string("/nonexistent/dsh");
  auto r = s.go();
  ASSERT_FALSE(r);
  // The same start is tried directly with a fresh host state, and the two texts are compared. This
  // shows that set_up_turn passes the error on unchanged, without fixing its wording here.
  dsh_host::DshHostState other;
  auto direct = dsh_host::start_host(other, s.settings);
  ASSERT_FALSE(direct);
  EXPECT_EQ(r.error(), direct.error());
  EXPECT_TRUE(s.calls().empty());
}

// The guard picks entries by run id and pid together, whatever key they are stored under. "run-g"
// and "s-1" both hold run-g with pid 7 and go; "s-2" differs in pid and "s-3" in run id, so they
// stay.
TEST(DshTurnSetup, TheGuardRemovesOnlyThisRunsEntries) {
  auto reg = std::make_shared<Registries>();
  auto entry = [](std::string run, std::uint32_t pid) {
    RunHandles h;
    h.run_id = std::move(run);
    h.pid = pid;
    return h;
  };
  registry::insert_live_session(*reg, "run-g", entry("run-g", 7));
  registry::insert_live_session(*reg, "s-1", entry("run-g", 7));
  registry::insert_live_session(*reg, "s-2", entry("run-g", 8));  // a newer turn of the same run id
  registry::insert_live_session(*reg, "s-3", entry("run-h", 7));
  {
    dsh_session::RunSessionGuard guard(reg, "run-g", 7);
  }  // released by unwinding
  std::vector<std::string> left;
  for (auto& [key, h] : reg->runs) left.push_back(key);
  EXPECT_EQ(left, (std::vector<std::string>{"s-2", "s-3"}));
  // A second release() must do nothing more. The first one removes "s-3", the entry of run-h with
  // pid 7, which leaves "s-2" alone.
  dsh_session::RunSessionGuard twice(reg, "run-h", 7);
  twice.release();
  twice.release();
  EXPECT_EQ(reg->runs.size(), 1u);
}
