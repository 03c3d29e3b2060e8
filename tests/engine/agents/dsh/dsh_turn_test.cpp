// Whole DSH turns through the engine core against the scripted host: the RPC
// calls with their exact arguments, the frames the host received on its
// stream, and the run events.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "dsh_turn.hpp"
#include "support/loopback_port.hpp"

namespace {
using namespace dsh_turn_test;
using nlohmann::ordered_json;
using namespace engine;
}  // namespace

// Follows one successful turn from three sides: the events the app sees, the RPC calls with their
// arguments, and the frames on the stream.
TEST(DshTurn, MainPathEventsCallsAndFrames) {
  Turn t;
  // The order of these frames shapes the result: the tool result refers back to callId "c-1", and
  // the context window arrives before the usage chunk, so the usage event can already carry
  // 128000.
  t.stream["after"]["session/prompt"] = {
      delta("Hel"), delta("lo"),
      event("tool/call", {{"name", "Read"}, {"callId", "c-1"}, {"arguments", R"({"path":"a.txt"})"}}),
      event("tool/result", {{"message", {{"source", {{"callId", "c-1"}}}, {"content", {{{"text", "body"}}}}}}}),
      event("request/context", {{"contextWindow", 128000}}),
      chunk({{"type", "usage"}, {"usage", {{"input_tokens", 10}}}}),
      turn_end()};
  // The value is wrapped in quotes on purpose; the prompt's clientTimeZone is expected without
  // them. It is unset right after the run, before any check that could leave the test early.
  platform::env::set("TZ", "\"Asia/Shanghai\"");
  auto events = t.run(nullptr, nullptr, "auto", std::nullopt, "deepseek/v4", " high ");
  platform::env::unset("TZ");

  EXPECT_EQ(kinds(events), "session delta delta message message usage done ") << kinds(events);
  EXPECT_EQ(first(events, "session")->at("data"), "s-new");
  // A tool call and its result both arrive as "message" events. The result has patch set to true
  // and updates the earlier message with the same toolCallId; a message without the flag is taken
  // as the call.
  ordered_json tool, patch;
  for (auto& e : events)
    if (e["kind"] == "message") (e["data"].value("patch", false) ? patch : tool) = e["data"];
  EXPECT_EQ(tool["text"], "Read");
  EXPECT_EQ(tool["toolCallId"], "c-1");
  EXPECT_EQ(tool["args"].dump(), R"({"path":"a.txt"})");
  EXPECT_EQ(patch["toolCallId"], "c-1");
  EXPECT_EQ(patch["result"].dump(), R"({"text":"body","isError":false})");
  // input_tokens comes from the usage chunk and model_context_window from request/context; the
  // merged object appears in the usage event and again in done.
  EXPECT_EQ(first(events, "usage")->at("data").dump(), R"({"input_tokens":10,"model_context_window":128000})");
  EXPECT_EQ(first(events, "done")->at("data")["usage"].dump(), R"({"input_tokens":10,"model_context_window":128000})");

  auto calls = t.calls();
  std::vector<std::string> names;
  for (auto& c : calls) names.push_back(c.first);
  // The list has no commands/list or commands/execute, since a turn with "auto" permission does
  // not look for the plan command.
  ASSERT_EQ(names, (std::vector<std::string>{"workspace/create", "session/create", "session/selectModel", "session/prompt"}));
  EXPECT_EQ(calls[0].second.dump(), ordered_json({{"request", {{"path", t.user.path().string()}}}}).dump());
  EXPECT_EQ(calls[1].second.dump(), R"({"request":{"workspaceId":"w1"}})");
  EXPECT_EQ(calls[2].second.dump(),
            R"({"request":{"sessionId":"s-new","provider":"deepseek","model":"v4","effort":"high","reasoningEffort":"high"}})");
  auto prompt = calls[3].second["request"];
  // The request id is random, so only its form is checked: a fixed prefix and a version 4 UUID,
  // with 4 as version digit and 8, 9, a or b as variant digit. It is then erased so that the rest
  // can be compared exactly.
  EXPECT_TRUE(std::regex_match(prompt["requestId"].get<std::string>(),
                               std::regex("pallix-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << prompt.dump();
  prompt.erase("requestId");
  EXPECT_EQ(prompt.dump(),
            R"({"sessionId":"s-new","mode":"queue","content":[{"type":"text","text":"hi there"}],"clientTimeZone":"Asia/Shanghai","submittedAttachments":[],"effort":"high","reasoningEffort":"high"})");

  // The client opens follow before events and ends the connection itself with the normal close
  // code 1000.
  EXPECT_EQ(t.stream_log_until_closed(), (std::vector<std::string>{"text:" + kFollowOpen, "text:" + kEventsOpen, "close:1000"}));
  // The registry is shared with the engine's threads, so it is read under its mutex. It must be
  // empty because a finished turn takes its entries out again.
  std::lock_guard lock(t.state->runs->runs_mutex);
  EXPECT_TRUE(t.state->runs->runs.empty());
}

// The host answers session/create with the id that was asked for, so no session event appears.
TEST(DshTurn, ContinuedSessionAndTwoPromptsNeverShareARequestId) {
  Turn t;
  t.replies["session/create"] = Turn::reply(ok({{"sessionId", "s-old"}}));
  auto events = t.run(nullptr, nullptr, "auto", "s-old");
  EXPECT_EQ(kinds(events), "delta delta done ") << kinds(events);
  t.run_id = "run-dsh-2";
  // The second run gets its own run id and its own slot; with the old slot, run() could see the
  // first task as finished and return too soon.
  t.slot = std::make_shared<TaskSlot>();
  t.run(nullptr, nullptr, "auto", "s-old");
  std::vector<std::string> ids;
  // The host's records span both runs, so this one pass finds both prompts.
  for (auto& c : t.calls()) {
    if (c.first == "session/create") {
      EXPECT_EQ(c.second.dump(), R"({"request":{"workspaceId":"w1","sessionId":"s-old"}})");
    }
    if (c.first == "session/prompt") ids.push_back(c.second["request"]["requestId"]);
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

// Plan mode must be confirmed by the host before the prompt goes out. In each failing case
// session/prompt is missing from the calls, so the turn is not quietly run in auto mode instead.
TEST(DshTurn, PlanMode) {
  const std::string timeout = "等待 plan/mode active 确认超时：host 未确认进入 plan 模式，已中止发送（不降级 auto）";
  struct Case {
    std::string label;
    bool snapshot_active;
    ordered_json execute_reply;      // null: the default {"commandId": "k1"}
    ordered_json after_execute;      // frames pushed once the reply went out
    std::vector<std::string> calls;  // after the set-up's commands/list
    std::string error;
  };
  // A ping or binary frame does not end the wait for the confirmation, and plan/mode with active
  // false does not count as one, so that case runs into the 400 ms limit. A reply without
  // commandId fails even if its result says "ok", and a result of kind "error" fails even with a
  // commandId.
  std::vector<Case> cases = {
      {"confirmed", false, nullptr, {plan_confirmed()}, {"commands/execute", "session/prompt"}, "<none>"},
      {"ping skipped", false, nullptr, {{{"ping", "p"}}, {{"binary", "b"}}, plan_confirmed()},
       {"commands/execute", "session/prompt"}, "<none>"},
      // A session already in plan mode gets no "/plan", which could switch it off.
      {"already active", true, nullptr, ordered_json::array(), {"session/prompt"}, "<none>"},
      {"never confirmed", false, nullptr, {event("plan/mode", {{"active", false}})}, {"commands/execute"}, timeout},
      {"no commandId", false, ok({{"result", {{"kind", "ok"}}}}), ordered_json::array(), {"commands/execute"},
       "host 未确认 /plan 命令（应答为 undefined）：plan-mode 插件可能未组合，无法进入计划审批模式"},
      {"kind error", false, ok({{"commandId", "k"}, {"result", {{"kind", "error"}, {"text", "boom"}}}}),
       ordered_json::array(), {"commands/execute"}, "/plan 命令执行失败：boom"},
      {"execute refused", false, refused("x/no", "nope"), ordered_json::array(), {"commands/execute"},
       "进入 plan 模式失败（commands/execute /plan）：commands/execute 被拒绝：nope"},
  };
  for (auto& c : cases) {
    Turn t;
    t.stream["open"]["follow"] = {snapshot(c.snapshot_active)};
    t.stream["after"]["commands/execute"] = c.after_execute;
    if (!c.execute_reply.is_null()) t.replies["commands/execute"] = Turn::reply(c.execute_reply.get<std::string>());
    auto events = t.run(nullptr, nullptr, "plan");
    EXPECT_EQ(error_of(events), c.error) << c.label << ": " << kinds(events);
    auto calls = t.calls();
    std::vector<std::string> after;
    bool listed = false;
    for (auto& call : calls) {
      // The flag is tested before it is set, so the list starts with the call after commands/list
      // and leaves that call out.
      if (listed) after.push_back(call.first);
      if (call.first == "commands/list") listed = true;
      if (call.first == "commands/execute") {
        EXPECT_EQ(call.second.dump(), R"({"agentId":"s-new","line":"/plan","submittedAttachments":[]})");
      }
    }
    EXPECT_EQ(after, c.calls) << c.label;
  }
}

TEST(DshTurn, ReadinessWait) {
  {
    // No "ready": the prompt goes out after the wait, with the warn.
    Turn t;
    t.stream["open"]["events"] = ordered_json::array();
    auto started = std::chrono::steady_clock::now();
    auto events = t.run();
    // The bound is the fixture's readiness limit of 400 ms; an earlier finish would mean that the
    // prompt did not wait for "ready".
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
    EXPECT_EQ(kinds(events), "session warn delta delta done ");
    EXPECT_EQ(first(events, "warn")->at("data"), "提问通道未就绪，本轮中的提问请求将被跳过");
  }
  {
    // A ping ends the wait at once: no client id yet, so the warn, but the
    // prompt follows the subscriptions well within the wait.
    Turn t;
    t.stream["open"]["follow"] = {{{"ping", "hello"}}, snapshot(false)};
    t.stream["open"]["events"] = ordered_json::array();  // never ready
    // Only readiness is raised, on a copy of the parameters now in force. This has to come after
    // the Turn is built, whose constructor sets its own values, and its destructor resets them.
    auto params = dsh_session::turn_params();
    params.readiness = std::chrono::milliseconds(4000);
    dsh_session::set_turn_params_for_tests(params);
    auto events = t.run();
    EXPECT_EQ(first(events, "warn")->at("data"), "提问通道未就绪，本轮中的提问请求将被跳过");
    long long opened = 0, prompted = 0;
    // Takes the first stream record as the start and the session/prompt call as the end. Times are
    // in microseconds and come from the host, so the start-up of the run is not counted.
    for (auto& r : t.fake.records()) {
      if (r["method"] == "WS" && !opened) opened = r["at_us"];
      if (r["target"] == "/api/session/prompt") prompted = r["at_us"];
    }
    ASSERT_TRUE(opened && prompted);
    EXPECT_LT(prompted - opened, 2'000'000);  // well before the 4 s wait would end
  }
}

// "refuse" turns the handshake down and "hang" leaves it unanswered, which the 400 ms limit cuts
// off. The stream is opened after the set-up, so the session event is already out, and
// session/create is the last call: there is no prompt and nothing to cancel.
TEST(DshTurn, ConnectionFailuresEndTheTurnWithoutWaiting) {
  for (std::string handshake : {"refuse", "hang"}) {
    Turn t;
    t.stream["handshake"] = handshake;
    auto started = std::chrono::steady_clock::now();
    auto events = t.run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << handshake;
    auto error = error_of(events);
    // Only the start of the text is compared, since the cause after it differs between the two
    // cases.
    EXPECT_EQ(error.rfind("dsh 会话流连接失败（" + t.fake.origin() + "）：", 0), 0u) << error;
    EXPECT_EQ(kinds(events), "session error ") << handshake;
    EXPECT_EQ(t.methods().back(), "session/create") << handshake;
  }
}

// Both cases share the error code and message and differ only in details.reason, so it is the
// reason that decides whether the hint about image input is added.
TEST(DshTurn, RefusedPrompt) {
  const std::string extra =
      "。pallix 已为自定义 llm-pi-ai 路由声明图片输入；仍然被拒绝说明 host 设置不可写、该路由不是 llm-pi-ai "
      "适配器，或上游接口本身拒绝了图片。";
  struct Case { std::string reason, error; };
  for (auto& c : std::vector<Case>{{"MODEL_DOES_NOT_SUPPORT_IMAGES", "任务下发失败：session/prompt 被拒绝：no images" + extra},
                                   {"TOO_LARGE", "任务下发失败：session/prompt 被拒绝：no images"}}) {
    Turn t;
    t.replies["session/prompt"] =
        Turn::reply(refused("session/attachment-invalid", "no images", {{"reason", c.reason}}));
    auto events = t.run();
    EXPECT_EQ(error_of(events), c.error);
    EXPECT_FALSE(first(events, "done"));
    // A refused prompt still ends the stream with the normal close code; the connection is not
    // just dropped.
    auto log = t.stream_log_until_closed();
    EXPECT_EQ(log.back(), "close:1000") << c.reason;
  }
}

TEST(DshTurn, EndOfTheTurn) {
  {
    // The stream closed before turn/end: the host's turn is cancelled first.
    Turn t;
    // The close step makes the host end the stream after one delta, with no turn/end.
    t.stream["after"]["session/prompt"] = {delta("x"), {{"close", 1000}}};
    auto events = t.run();
    EXPECT_EQ(error_of(events), "dsh 会话流已关闭");
    EXPECT_EQ(t.methods().back(), "session/cancel");
    EXPECT_EQ(t.calls().back().second.dump(), R"({"request":{"sessionId":"s-new"}})");
    EXPECT_FALSE(first(events, "done"));
  }
  {
    // An interrupt with no turn/end: one cancel and done without usage.
    Turn t;
    // The usage frame comes before the delta, so waiting for the delta guarantees that usage was
    // already reported. The null usage in done is therefore due to the interrupt and not to
    // timing.
    t.stream["after"]["session/prompt"] = {chunk({{"type", "usage"}, {"usage", {{"input_tokens", 3}}}}), delta("x")};
    auto events = t.run(nullptr, [&] {
      // A failed ASSERT leaves only this lambda; run() then still waits for the task to finish.
      ASSERT_TRUE(t.recorder->wait_kind("delta"));
      ASSERT_TRUE(engine::interrupt_session(t.state->runs, "s-new"));
    });
    EXPECT_EQ(kinds(events), "session usage delta done ");
    EXPECT_TRUE(first(events, "done")->at("data")["usage"].is_null()) << first(events, "done")->dump();
    // Counted over all calls, because checking the last one alone would not notice a second
    // cancel.
    int cancels = 0;
    for (auto& m : t.methods()) cancels += m == "session/cancel";
    EXPECT_EQ(cancels, 1);
  }
  {
    // Dropping the task closes its stream: the relay fails, and the host's turn is cancelled.
    Turn t;
    t.stream["after"]["session/prompt"] = {delta("x")};
    auto events = t.run(nullptr, [&] {
      ASSERT_TRUE(t.recorder->wait_kind("delta"));
      t.slot->get()->abort();
    });
    EXPECT_EQ(error_of(events).rfind("dsh 会话流中断：", 0), 0u) << error_of(events);
    EXPECT_EQ(t.methods().back(), "session/cancel");
  }
  {
    // Requests still open when the turn ends are settled before its final event.
    Turn t;
    t.stream["after"]["session/prompt"] = {delta("x")};
    auto events = t.run(nullptr, [&] {
      ASSERT_TRUE(t.recorder->wait_kind("delta"));
      // The running turn can be found under its session id, and the entries added here stand for
      // two requests nobody has answered.
      auto live = registry::get_live_session(*t.state->runs, "s-new");
      ASSERT_TRUE(live);
      {
        // The inner block frees the mutex before the interrupt; settling the entries needs the
        // same set, and holding the lock across it could block the turn.
        std::lock_guard lock(live->pending_questions->mutex);
        live->pending_questions->entries["q1"] = ordered_json::object();
        live->pending_questions->entries["q2"] = ordered_json::object();
      }
      ASSERT_TRUE(engine::interrupt_session(t.state->runs, "s-new"));
    });
    EXPECT_EQ(kinds(events), "session delta question_settled question_settled done ");
  }
  {
    // A cancelled end warns; frames after turn/end are not read.
    Turn t;
    // "late" is sent after turn/end. The single delta in the expected kinds shows that it was not
    // read.
    t.stream["after"]["session/prompt"] = {delta("a"), turn_end("cancelled"), delta("late")};
    auto events = t.run();
    EXPECT_EQ(kinds(events), "session delta warn done ");
    EXPECT_EQ(first(events, "warn")->at("data"), "本轮结束（cancelled）");
  }
  {
    // No usage chunk: done carries the announced context window alone.
    Turn t;
    // The window is given under the key context_window and as a string, and is still read as the
    // number 64000. Without a usage chunk, done carries it under two names.
    t.stream["after"]["session/prompt"] = {event("request/context", {{"context_window", "64000"}}), turn_end()};
    auto events = t.run();
    EXPECT_EQ(first(events, "done")->at("data")["usage"].dump(), R"({"contextWindow":64000,"model_context_window":64000})");
  }
}

TEST(DshTurn, StartHostFailureIsTheError) {
  Turn t;
  // Nothing answers on the configured port and the program cannot be found.
  auto port = testing_support::closed_port();
  // Replaces the file the constructor wrote, which works because the turn reads its settings when
  // it runs. The failure comes before session/create, so the error is the only event.
  testing_support::write_file(t.user / ".orvane-desk" / "settings.json",
                              ordered_json{{"dshPort", port}, {"dshBin", (t.user / "no-dsh").string()}}.dump());
  auto events = t.run();
  auto error = error_of(events);
  EXPECT_NE(error.find("无法启动 dsh web"), std::string::npos) << error;
  EXPECT_EQ(kinds(events), "error ");
}

TEST(DshTurn, StreamAddressAndCookieHeader) {
  struct Case { std::string base, address; };
  for (auto& c : std::vector<Case>{{"http://127.0.0.1:3080", "ws://127.0.0.1:3080/api/remote.mux"},
                                   {"http://localhost:1", "ws://localhost:1/api/remote.mux"},
                                   {"http://::1:3080", "ws://::1:3080/api/remote.mux"},
                                   {"https://h:1", ""},
                                   {"http://h", ""},
                                   {"http://h:0", ""},
                                   {"http://h:70000", ""},
                                   {"http://a b:1", ""}}) {
    // No address is shown as an empty string, so the table can hold both outcomes in one field.
    auto got = dsh_session::stream_address(c.base);
    EXPECT_EQ(got ? *got : "", c.address) << c.base;
  }
  // Quotes and tabs may appear in a header value, but CR and LF may not, since they would end the
  // header line. The NUL case passes the length 3, because a plain literal would stop at the NUL
  // and test only "a".
  EXPECT_TRUE(dsh_host::valid_header_value("dsh_sid=abc; x=\"1\"\t"));
  EXPECT_FALSE(dsh_host::valid_header_value("dsh_sid=abc\r\nX-Evil: 1"));
  EXPECT_FALSE(dsh_host::valid_header_value(std::string("a\0b", 3)));
}
