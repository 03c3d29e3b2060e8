/*
 * Runs one turn on its own thread, from the launch request to the final record. The session part
 * connects the stream, opens two subscriptions, enters plan mode if wanted, sends the prompt by
 * RPC and then relays frames until the turn ends, is cancelled or fails. The subscriptions come
 * before the prompt so that the stream is already being followed when the turn starts to work.
 * Whatever the outcome, the surrounding code then settles open questions, emits the closing
 * record, clears the registrations and marks the task finished.
 */
#include "engine/agents/dsh/session.hpp"

#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "dsh_host/manager.hpp"
#include "platform/exit_signal.hpp"
#include "settings/store.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace engine::dsh_session {

namespace {

using Clock = std::chrono::steady_clock;

// Guards g_params. Readers get a copy, so a running turn keeps the timing it started with.
std::mutex g_params_mutex;
TurnParams g_params;

// A missing path yields a shared null, so callers can compare or test the type without checking
// each level. The result may point into value and must not outlive it.
const RecordJson& at(const RecordJson& value, const char* pointer) {
  static const RecordJson null_value;
  try {
    auto ptr = RecordJson::json_pointer(pointer);
    return value.contains(ptr) ? value.at(ptr) : null_value;
  } catch (const std::exception&) {
    return null_value;
  }
}

bool is_true(const RecordJson& v) { return v.is_boolean() && v.get<bool>(); }

// The item envelope of a text frame, or null for anything the turn drops.
RecordJson item_of(const std::string& text) {
  // With exceptions off, malformed text comes back as a discarded value and is dropped like any
  // frame of another type.
  auto frame = RecordJson::parse(text, nullptr, false);
  if (frame.is_discarded() || !frame.is_object()) return RecordJson();
  auto type = frame.find("type");
  if (type == frame.end() || !type->is_string() || type->get_ref<const std::string&>() != "item") return RecordJson();
  return frame;
}

std::string stream_of(const RecordJson& item) {
  auto& id = at(item, "/streamId");
  return id.is_string() ? id.get<std::string>() : std::string();
}

// Whatever the host does not answer in time keeps its default: no client id means the turn runs
// without questions, and an unseen plan state counts as inactive.
struct Readiness {
  bool follow_ready = false;
  bool plan_active = false;
  std::optional<std::string> client_id;
};

// Up to the limit, until both subscriptions answered; every frame read here
// is consumed here. Anything but a text frame ends the wait at once.
void wait_ready(DshMux& mux, Readiness& r, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (Clock::now() >= deadline || (r.follow_ready && r.client_id)) return;
    auto frame = mux.receive(deadline);
    if (frame.kind != MuxFrame::Kind::Text) return;
    auto item = item_of(frame.text);
    if (item.is_null()) continue;
    auto stream = stream_of(item);
    auto& type = at(item, "/value/type");
    if (stream == "follow" && type == "snapshot") {
      r.follow_ready = true;
      r.plan_active = is_true(at(item, "/value/projections/values/plan/active"));
    } else if (stream == "events" && type == "ready") {
      auto& id = at(item, "/value/clientId");
      r.client_id = id.is_string() ? std::optional(id.get<std::string>()) : std::nullopt;
    }
  }
}

// Plan mode confirmed by the host within the limit; pings and other frames are skipped.
bool wait_plan_confirmation(DshMux& mux, std::chrono::milliseconds limit) {
  // Fixed once, so a steady flow of skipped frames cannot stretch the wait.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto frame = mux.receive(deadline);
    using K = MuxFrame::Kind;
    if (frame.kind == K::TimedOut || frame.kind == K::Ended || frame.kind == K::Failed) return false;
    if (frame.kind != K::Text) continue;
    auto item = item_of(frame.text);
    if (item.is_null() || stream_of(item) != "follow") continue;
    // A plan/mode event with active false does not end the wait; a later one may still confirm.
    if (at(item, "/value/event/type") == "plan/mode" && is_true(at(item, "/value/event/data/active"))) return true;
  }
}

// The streamId chosen here is the one wait_ready and wait_plan_confirmation look for in the items
// that come back.
RecordJson follow_subscription(const std::string& session_id) {
  RecordJson address = {{"kind", "session"}, {"sessionId", session_id}};
  RecordJson request = {{"address", address}, {"maxMessages", 1}, {"assistantStream", true}};
  return {{"type", "open"}, {"streamId", "follow"}, {"endpoint", "session/follow"},
          {"payload", {{"args", {{"request", request}}}}}};
}

RecordJson events_subscription() {
  return {{"type", "open"}, {"streamId", "events"}, {"endpoint", "$events"},
          {"payload", {{"args", RecordJson::object()}}}};
}

// The reply is ignored: the turn is ending on this side whether or not the host could be reached.
void cancel_host_turn(const std::string& base_url, const std::string& session_id) {
  (void)dsh_host::rpc(base_url, "session/cancel", RecordJson{{"request", {{"sessionId", session_id}}}});
}

}  // namespace

TurnParams turn_params() {
  std::lock_guard lock(g_params_mutex);
  return g_params;
}

void set_turn_params_for_tests(const TurnParams& timing) {
  std::lock_guard lock(g_params_mutex);
  g_params = timing;
}

util::Status check_plan_command_reply(const RecordJson& reply) {
  if (!at(reply, "/commandId").is_string())
    return util::fail("host 未确认 /plan 命令（应答为 undefined）：plan-mode 插件可能未组合，无法进入计划审批模式");
  if (at(reply, "/result/kind") == "error") {
    auto& text = at(reply, "/result/text");
    return util::fail(fmt::format("/plan 命令执行失败：{}", text.is_string() ? text.get<std::string>() : ""));
  }
  return {};
}

// The added hint needs both the code and the reason to match; other errors keep the host's message
// unchanged.
std::string prompt_failure_text(const dsh_host::RpcError& error) {
  if (error.code == "session/attachment-invalid" && at(error.details, "/reason") == "MODEL_DOES_NOT_SUPPORT_IMAGES")
    return error.message +
           "。pallix 已为自定义 llm-pi-ai 路由声明图片输入；仍然被拒绝说明 host 设置不可写、该路由不是 llm-pi-ai "
           "适配器，或上游接口本身拒绝了图片。";
  return error.message;
}

std::string new_prompt_request_id() { return "pallix-" + util::new_uuid(); }

util::Status run_session(const FrameTarget& target, DshStreamState& state, const LaunchRequest& request,
                         dsh_host::DshHostState& host, const std::atomic<bool>& cancel, DshMux& mux) {
  const auto timing = turn_params();
  // Unreadable settings do not stop the turn; the defaults take their place.
  auto loaded = timing.settings_path ? settings::load_app_settings(*timing.settings_path) : settings::load_app_settings();
  auto settings = loaded ? std::move(*loaded) : settings::default_app_settings();
  auto setup = TRY(set_up_turn(target, request, host, settings));
  const auto& base = setup.base_url;
  const auto& session_id = setup.session_id;
  state.plan_mode = setup.plan_mode;

  TRY(mux.connect(base, setup.cookie, timing.mux));

  Readiness ready;
  // A failed open is logged and not fatal. Readiness then keeps its defaults, so the user gets the
  // warning about questions below, and a plan turn still has to obtain its confirmation.
  auto opened = mux.send_json(follow_subscription(session_id));
  if (opened) opened = mux.send_json(events_subscription());
  if (!opened)
    diag::error(diag::Component::dsh, "mux stream open failed: {}", opened.error().c_str());
  else
    wait_ready(mux, ready, timing.readiness);

  state.client_id = ready.client_id;
  if (!state.client_id) target.feed(record::Warn{"提问通道未就绪，本轮中的提问请求将被跳过"});

  // A session the snapshot shows in plan mode gets no "/plan": the command may
  // toggle, and switching plan mode off would run the prompt outside it.
  if (setup.plan_mode && !ready.plan_active) {
    RecordJson line = {{"agentId", session_id}, {"line", "/plan"}, {"submittedAttachments", RecordJson::array()}};
    auto reply = dsh_host::rpc(base, "commands/execute", line);
    if (!reply) return util::fail(fmt::format("进入 plan 模式失败（commands/execute /plan）：{}", reply.error()));
    TRY(check_plan_command_reply(*reply));
    // The reply shows just that the command was taken. The prompt waits for the mode change on the
    // stream, since sending it earlier could let the turn run outside plan mode.
    if (!wait_plan_confirmation(mux, timing.plan_confirmation))
      return util::fail("等待 plan/mode active 确认超时：host 未确认进入 plan 模式，已中止发送（不降级 auto）");
  }

  // The content is written straight into the request body, each image
  // encoded into its place from the file's bytes: an 8 MiB image is 11 MB of
  // base64, and every copy of it counts.
  RecordJson prompt = RecordJson::object();
  prompt["requestId"] = new_prompt_request_id();
  prompt["sessionId"] = session_id;
  prompt["mode"] = "queue";
  prompt["content"] = nullptr;
  prompt["clientTimeZone"] = client_time_zone();
  prompt["submittedAttachments"] = RecordJson::array();  // images travel in the content only
  // The value goes out under both names; a blank effort sets neither.
  if (auto effort = util::trimmed_or_none(request.effort)) {
    prompt["effort"] = *effort;
    prompt["reasoningEffort"] = *effort;
  }
  auto images = std::move(setup.images);
  setup.images = {};
  // Moves the images out, so it may run only once: a second call would write a prompt without
  // them.
  auto write_args = [&](std::string& body) {
    dsh_images::append_prompt_args(body, prompt, request.prompt, std::move(images));
  };
  // A refused prompt has started no turn on the host, so the stream is closed and no cancel is
  // sent.
  if (auto sent = dsh_host::rpc_call_writing(base, "session/prompt", write_args); !sent) {
    mux.close();
    return util::fail(fmt::format("任务下发失败：{}", prompt_failure_text(sent.error())));
  }

  // A failure after the prompt was accepted would leave the host's turn
  // working in the workspace unwatched: it is cancelled before the error.
  auto failed_after_prompt = [&](std::string text) {
    cancel_host_turn(base, session_id);
    return util::fail(std::move(text));
  };
  // The first tick is due at once, so a cancel set while the turn was being prepared is noticed
  // before any long wait.
  mux.start_ticks(timing.tick);
  for (;;) {
    auto frame = mux.receive_or_tick();
    using K = MuxFrame::Kind;
    if (frame.kind == K::Tick) {
      if (cancel.load()) {
        cancel_host_turn(base, session_id);
        break;
      }
      // A host this application adopted outlives it, and so would the stream.
      if (platform::exit_signal::raised()) break;
    } else if (frame.kind == K::Text) {
      handle_mux_frame(target, state, frame.text, base);
      if (state.turn_ended) break;
    } else if (frame.kind == K::Ended) {
      if (state.turn_ended || cancel.load()) break;
      return failed_after_prompt("dsh 会话流已关闭");
    } else if (frame.kind == K::Failed) {
      // The abort hook closes the socket, which can surface here as a failed read; with cancel set
      // that is a normal end and not an error.
      if (state.turn_ended || cancel.load()) break;
      return failed_after_prompt(fmt::format("dsh 会话流中断：{}", frame.text));
    }
    // binary, ping and pong: dropped
  }
  mux.close();
  return {};
}

void run_turn(const SessionTaskInputs& in, const std::shared_ptr<dsh_host::DshHostState>& host,
              const std::shared_ptr<DshMux>& mux, TaskHandle& task) {
  reader::RunReaderContext run;
  fill_run_context(run, in);
  const auto& request = *in.request;
  reader::RunEventContext ctx(request.session_id);
  DshStreamState state;
  state.workspace_path = workspace_text(request);
  state.requested_session_id = request.session_id;
  std::optional<RunSessionGuard> guard;
  if (in.registry) guard.emplace(in.registry, in.run_id, in.pid);
  FrameTarget target{run, ctx};

  // Stands as the error unless both the host state and a sink are present and run_session replaces
  // it.
  util::Status outcome = util::fail("the DSH host state is not available");
  if (host && in.sink) {
    try {
      // An exception becomes an ordinary failure, so the settling and cleanup below still run.
      outcome = run_session(target, state, request, *host, *run.cancel, *mux);
    } catch (const std::exception& e) {
      outcome = util::fail(fmt::format("dsh 会话异常：{}", e.what()));
    }
  }

  if (in.sink) {
    // Requests may be filed under the session id the run ended up with, the run id or the session
    // id first asked for, so all of them are tried.
    std::vector<std::string> keys;
    if (ctx.session_id) keys.push_back(*ctx.session_id);
    keys.push_back(in.run_id);
    if (state.requested_session_id) keys.push_back(*state.requested_session_id);
    for (const auto& key : keys) {
      if (in.registry)
        for (auto& id : registry::take_pending_requests(*in.registry, key)) target.feed(record::QuestionSettled{id});
      reader::expire_open_plan_reviews(run, ctx, key);
    }
    if (!outcome) target.feed(record::Error{outcome.error()});
    // Adds the closing record only if neither a Done nor an Error has gone out already.
    if (!ctx.done_emitted && !ctx.error_emitted) {
      std::optional<RecordJson> usage;
      // A cancelled turn reports no usage. Otherwise the last usage seen is taken, or failing that
      // the window alone: a context window of 200000 gives {"contextWindow": 200000}.
      if (!run.cancel->load()) {
        if (state.last_usage) usage = *state.last_usage;
        else if (state.context_window) usage = RecordJson{{"contextWindow", *state.context_window}};
      }
      if (usage) usage = attach_context_window(std::move(*usage), state.context_window);
      target.feed(record::Done{ctx.session_id, std::move(usage)});
    }
  }
  if (in.registry) {
    registry::remove_live_session_if_current(*in.registry, in.run_id, in.pid);
    if (ctx.session_id) registry::remove_live_session_if_current(*in.registry, *ctx.session_id, in.pid);
    if (state.requested_session_id)
      registry::remove_live_session_if_current(*in.registry, *state.requested_session_id, in.pid);
  }
  if (in.sink) {
    ctx.finish(*in.sink, in.run_id, in.engine);
    in.sink->flush();
  }
  // Released before the task is marked finished, so whoever waits for the task does not find the
  // guard still held.
  guard.reset();
  task.mark_finished();
}

// The mux is made before the thread starts because the handle needs its closer at once: the caller
// can abort a turn that has not connected yet.
std::shared_ptr<TaskHandle> run_task_on(SessionTaskInputs in, std::shared_ptr<dsh_host::DshHostState> host) {
  auto mux = DshMux::create();
  auto task = std::make_shared<TaskHandle>(mux->closer());
  runtime::spawn_thread("dsh-turn", [in = std::move(in), host = std::move(host), mux, task]() mutable {
    run_turn(in, host, mux, *task);
  });
  return task;
}

std::shared_ptr<TaskHandle> run_task(SessionTaskInputs in) {
  std::shared_ptr<dsh_host::DshHostState> host;
  if (in.app) host = in.app->dsh_host;
  // The turn's thread outlives this call, so it takes a share of the host state and no pointer to
  // the application.
  in.app = nullptr;
  return run_task_on(std::move(in), std::move(host));
}

void install() { register_session_task("dsh", run_task); }

}  // namespace engine::dsh_session
