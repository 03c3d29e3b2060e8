// A whole DSH turn through the engine core against the scripted host, and the
// frames the tests have it push.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "engine/support.hpp"
#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "dsh_host/credentials.hpp"
#include "dsh_host/manager.hpp"
#include "engine/agents/dsh/session.hpp"
#include "engine/run/registry.hpp"
#include "engine/spawn_run.hpp"
#include "dsh_host/fake_host.hpp"
#include "platform/env.hpp"

namespace dsh_turn_test {

using dsh_test::FakeHost;
using nlohmann::ordered_json;
using Env = std::map<std::string, std::string>;
using namespace engine;
namespace fs = std::filesystem;

// The success envelope as one string, because the scripted reply carries its body as text;
// ok(nullptr) still writes a "value" key, holding null.
inline std::string ok(const ordered_json& value) {
  return ordered_json{{"type", "server-response"}, {"result", {{"ok", true}, {"value", value}}}}.dump();
}
// The failure envelope. "details" is added only when it is not null, so a call with two arguments
// yields an error object with just code and message.
inline std::string refused(const std::string& code, const std::string& message, const ordered_json& details = nullptr) {
  ordered_json error = {{"code", code}, {"message", message}};
  if (!details.is_null()) error["details"] = details;
  return ordered_json{{"type", "server-response"}, {"result", {{"ok", false}, {"error", error}}}}.dump();
}

// Wraps a value for one logical stream of the shared connection. The ids used here, "follow" and
// "events", match the streamId fields in kFollowOpen and kEventsOpen below.
inline ordered_json item(const std::string& stream, const ordered_json& value) {
  return {{"type", "item"}, {"streamId", stream}, {"value", value}};
}
// Marks a scripted step as a JSON frame to send. Tests write other steps directly under other
// keys, such as {"close", 1000}, {"ping", "p"} or {"binary", "b"}.
inline ordered_json act(const ordered_json& frame) { return {{"json", frame}}; }
// The first frame of the follow stream. The plan flag sits at projections.values.plan.active, and
// with true a plan turn goes straight to its prompt without sending "/plan".
inline ordered_json snapshot(bool plan_active) {
  return act(item("follow", {{"type", "snapshot"},
                             {"projections", {{"values", {{"plan", {{"active", plan_active}}}}}}}}));
}
inline ordered_json ready(const std::string& id) { return act(item("events", {{"type", "ready"}, {"clientId", id}})); }
inline ordered_json event(const std::string& type, const ordered_json& data) {
  return act(item("follow", {{"type", "event"}, {"event", {{"type", type}, {"data", data}}}}));
}
inline ordered_json chunk(const ordered_json& c) {
  return act(item("follow", {{"type", "assistant-stream"}, {"frame", {{"type", "chunk"}, {"chunk", c}}}}));
}
inline ordered_json delta(const std::string& text) { return chunk({{"type", "text-delta"}, {"text", text}}); }
inline ordered_json turn_end(const std::string& reason = "completed") {
  return event("turn/end", {{"reason", {{"kind", reason}}}});
}
inline ordered_json waterfall(const std::string& event_id, const std::string& kind, const ordered_json& request) {
  return act(item("events", {{"type", "waterfall"}, {"eventId", event_id}, {"event", kind}, {"request", request}}));
}
inline ordered_json plan_confirmed() { return event("plan/mode", {{"active", true}}); }

// Fixture for a whole turn: the constructor prepares a scratch home, a settings file, a database
// and default host scripts, the test edits replies, stream or images, and run() hands them to the
// host and spawns. Members are built in the order they stand, so home exists before fake and
// outlives it.
struct Turn {
  dsh_test::ScratchHome home;
  testing_support::ScratchDir user{"dsh-user"};
  FakeHost fake;
  std::shared_ptr<engine_test::Recorder> recorder = std::make_shared<engine_test::Recorder>();
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TaskSlot> slot = std::make_shared<TaskSlot>();
  ordered_json replies;
  ordered_json stream;
  std::string run_id = "run-dsh";
  std::optional<std::vector<std::string>> images;

  explicit Turn(Env env = {}) : fake(env) {
    fs::create_directories(user / ".orvane-desk");
    // The settings file names the port the fake host really got, and settings_path below points
    // the turn at the same file. A test that rewrites the file before run() therefore changes
    // which host the turn looks for.
    testing_support::write_file(user / ".orvane-desk" / "settings.json",
                                ordered_json{{"dshPort", fake.port()}}.dump());
    dsh_host::persist_credentials(fake.origin(), {dsh_test::kCookiePair, dsh_test::kToken});
    auto db = db::Db::open_with_schema(user / "app.db");
    EXPECT_TRUE(db) << db.error();
    state = app::make_app_state(*db, recorder);
    state->runs = std::make_shared<Registries>();
    state->dsh_host = std::make_shared<dsh_host::DshHostState>();
    dsh_session::install();
    dsh_session::TurnParams t;
    // Short limits keep the failure tests quick: a wait that is never answered ends after 400 ms.
    // ReadinessWait also measures against this readiness value, so the two must change together.
    t.readiness = std::chrono::milliseconds(400);
    t.plan_confirmation = std::chrono::milliseconds(400);
    t.tick = std::chrono::milliseconds(20);
    t.mux.connect = std::chrono::milliseconds(400);
    t.mux.handshake = std::chrono::milliseconds(400);
    t.mux.close = std::chrono::milliseconds(400);
    t.settings_path = user / ".orvane-desk" / "settings.json";
    // These parameters are set through a free function, not passed to the run, so they stay in
    // force beyond this object until the destructor puts the defaults back.
    dsh_session::set_turn_params_for_tests(t);
    // One default reply per RPC method, enough for a turn that succeeds in auto or plan mode.
    // array() is spelled out for commands/list so that the nested braces cannot be taken for an
    // object.
    replies = {{"workspace/create", reply(ok({{"workspace", {{"workspaceId", "w1"}}}}))},
               {"session/create", reply(ok({{"sessionId", "s-new"}}))},
               {"commands/list", reply(ok(ordered_json::array({{{"name", "plan"}}})))},
               {"commands/execute", reply(ok({{"commandId", "k1"}}))},
               {"session/prompt", reply(ok(nullptr))},
               {"session/cancel", reply(ok(nullptr))}};
    // "open" lists the frames pushed when a stream is opened, by stream id; "after" lists those
    // pushed once the reply to an RPC method went out. By default the prompt is thus followed by
    // two text deltas and a completed end.
    stream = {{"open", {{"follow", {snapshot(false)}}, {"events", {ready("c1")}}}},
              {"after", {{"session/prompt", {delta("Hel"), delta("lo"), turn_end()}}}}};
  }
  ~Turn() { dsh_session::set_turn_params_for_tests({}); }
  static ordered_json reply(const std::string& body) { return {{"status", 200}, {"body", body}}; }

  // One run through the spawner; answers its events once the task finished.
  std::vector<ordered_json> run(std::function<void(LaunchRequest&)> = nullptr, std::function<void()> during = nullptr,
                                const std::string& permission = "auto", std::optional<std::string> session = {},
                                std::optional<std::string> model = {}, std::optional<std::string> effort = {}) {
    // The scripts are handed over here and not in the constructor, so edits a test makes to
    // replies and stream between the two take effect.
    fake.set_replies(replies);
    fake.set_stream(stream);
    SpawnRequest req;
    req.engine = "dsh";
    req.workspace_path = user.path().string();
    req.prompt = "hi there";
    req.run_id = run_id;
    req.session_id = session;
    req.model = model;
    req.effort = effort;
    req.permission = permission;
    req.image_paths = images;
    req.state = state;
    req.sink = state->engine_sink;
    req.cancel = cancel;
    req.task = slot;
    auto started = spawn_engine_run(req);
    EXPECT_TRUE(started) << started.error();
    if (!started) return {};
    // Runs on the test's thread while the turn is in progress, which lets a test interrupt or
    // abort it. It is skipped when the spawn failed.
    if (during) during();
    // Polls for up to 2000 x 5 ms, about 10 s. The wait looks at the slot, so a second run on the
    // same Turn should get a fresh one, or the first run's finished task could end the wait early.
    for (int i = 0; i < 2000; ++i) {
      if (auto t = slot->get(); t && t->finished()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(slot->get() && slot->get()->finished());
    std::vector<ordered_json> out;
    // "generating" events are dropped, so expected event lists need not mention them. Nothing here
    // clears the recorder between runs.
    for (auto& e : recorder->events())
      if (e["kind"] != "generating") out.push_back(e);
    return out;
  }

  std::vector<ordered_json> run_with_images(std::vector<std::string> refs, std::optional<std::string> model = "p/m") {
    images = std::move(refs);
    return run(nullptr, nullptr, "auto", std::nullopt, std::move(model));
  }

  // The RPC calls the host saw (the readiness probes before the set-up left out).
  std::vector<std::pair<std::string, ordered_json>> calls() {
    std::vector<std::pair<std::string, ordered_json>> out;
    bool set_up = false;
    for (auto& r : fake.records()) {
      // Once the first workspace/create is seen the flag stays true for the remaining records, so
      // a later settings/describe would be listed.
      set_up |= r["target"] == "/api/workspace/create";
      if (r["method"] != "POST" || (!set_up && r["target"] == "/api/settings/describe")) continue;
      // Parsing without exceptions lets a body that is not JSON be passed over by the next line
      // instead of ending the test.
      auto body = ordered_json::parse(r["body"].get<std::string>(), nullptr, false);
      if (body.is_discarded() || !body.contains("payload")) continue;
      out.emplace_back(body["method"], body["payload"]["args"]);
    }
    return out;
  }
  // The arguments of every "$events/result" the host received.
  std::vector<ordered_json> results() {
    std::vector<ordered_json> out;
    for (auto& c : calls())
      if (c.first == "$events/result") out.push_back(c.second);
    return out;
  }
  // Waits up to about 10 s for at least n results and answers false on timeout, so the caller has
  // to check the return value.
  bool wait_results(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (results().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (auto& c : calls()) out.push_back(c.first);
    return out;
  }
  // What the host received on its stream: "text:<body>", "close:<code>", "end".
  std::vector<std::string> stream_log() {
    std::vector<std::string> out;
    for (auto& r : fake.records()) {
      if (r["method"] != "WS") continue;
      if (r["ws"] == "text") out.push_back("text:" + r["body"].get<std::string>());
      else if (r["ws"] == "close") out.push_back("close:" + std::to_string(r["code"].get<int>()));
      else out.push_back(r["ws"].get<std::string>());
    }
    return out;
  }
  // The stream's records arrive after the run ended; waits for the last one.
  std::vector<std::string> stream_log_until_closed() {
    // Waits up to 400 x 5 ms, about 2 s, for a last record that is a close or an end. On timeout
    // the log is returned as it stands, so the caller's comparison shows what did arrive.
    for (int i = 0; i < 400; ++i) {
      auto log = stream_log();
      if (!log.empty() && (log.back().rfind("close:", 0) == 0 || log.back() == "end")) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return stream_log();
  }
};

// Joins the kinds with a space after each one, the last included: a session and a done event give
// "session done ", so expected strings need the trailing space.
inline std::string kinds(const std::vector<ordered_json>& events) {
  std::string out;
  for (auto& e : events) out += e["kind"].get<std::string>() + " ";
  return out;
}

inline std::optional<ordered_json> first(const std::vector<ordered_json>& events, const std::string& kind) {
  for (auto& e : events)
    if (e["kind"] == kind) return e;
  return std::nullopt;
}

inline std::string error_of(const std::vector<ordered_json>& events) {
  auto e = first(events, "error");
  return e ? e->at("data").get<std::string>() : "<none>";
}

// Compared as text with what the host received, so key order counts as well as content. The
// session id is the "s-new" of the default session/create reply; a test that answers another id
// cannot use this constant.
inline const std::string kFollowOpen =
    R"({"type":"open","streamId":"follow","endpoint":"session/follow","payload":{"args":{"request":{"address":{"kind":"session","sessionId":"s-new"},"maxMessages":1,"assistantStream":true}}}})";
inline const std::string kEventsOpen = R"({"type":"open","streamId":"events","endpoint":"$events","payload":{"args":{}}})";

}  // namespace dsh_turn_test
