/*
 * Runs one local Codex turn against a child process that speaks JSON-RPC over its stdio pipes.
 * run_app_server_turn does the work on its own thread: it spawns the child, lets start_turn take
 * it through handshake, thread and turn request, waits in await_turn_end, ends the child and
 * closes the run in finish_turn. Requests go through call and answer_of, and TRY leaves start_turn
 * at the first failure. The turn state and event context are shared by reference between the steps
 * and the handler for messages that arrive during a wait. A failure before the child exists still
 * reaches finish_turn, so the run gets closed either way.
 */
#include "engine/agents/codex/app_session.hpp"

#include <unistd.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/event_sink.hpp"
#include "engine/agents/codex/read_only_checks.hpp"
#include "engine/run/child.hpp"
#include "engine/run/decisions.hpp"
#include "engine/run/event_text.hpp"
#include "engine/run/images.hpp"
#include "engine/run/json_access.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/plan_review.hpp"
#include "engine/run/reader.hpp"
#include "engine/run/registry.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/spawn.hpp"
#include "platform/env.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"
#include "core/runtime.hpp"
#include "util/diag.hpp"

namespace engine::codex_app {

namespace fs = std::filesystem;
namespace proc = platform::process;

// One mutable instance for the whole process. A wait reads its limit once, when it computes its
// deadline, so a later change affects only waits that start afterwards.
Limits& limits() {
  static Limits l;
  return l;
}

namespace {

using json_access::member;

std::mutex terminator_mutex;
std::function<void(proc::Child&)> terminator_hook;

void terminate(proc::Child& child) {
  // The hook is copied under the lock and called after it is released, so a slow hook does not
  // block set_terminator_for_tests, and a hook that calls it does not deadlock.
  std::function<void(proc::Child&)> hook;
  {
    std::lock_guard lock(terminator_mutex);
    hook = terminator_hook;
  }
  if (hook)
    hook(child);
  else
    registry::terminate_process_tree(child);
}

// True for an absent value as well as for an empty or whitespace-only one, so after a false result
// the optional can be dereferenced.
bool blank(const std::optional<std::string>& t) { return !t || util::trim_unicode_space(*t).empty(); }

// Reads a string by JSON pointer without throwing: at() would throw on a missing path, so
// contains() is asked first. With "/thread/id", {"thread":{"id":"t1"}} gives "t1", while a numeric
// id or a missing thread gives none.
std::optional<std::string> text_at(const Json& v, const char* pointer) {
  auto ptr = Json::json_pointer(pointer);
  if (!v.is_object() || !v.contains(ptr)) return std::nullopt;
  auto& at = v.at(ptr);
  if (!at.is_string()) return std::nullopt;
  return at.get<std::string>();
}

using Handler = std::function<IncomingOutcome(const Json&)>;

// One request and the wait for its answer.
WaitResult call(CodexRpcChannel& channel, std::string_view method, Json params, std::chrono::milliseconds limit,
                const std::shared_ptr<std::atomic<bool>>& cancel, const Handler& handler) {
  CallWait w;
  w.label = std::string(method);
  // The deadline is taken before the request is sent, so time spent writing to the child's pipe
  // counts against the limit.
  w.deadline = Clock::now() + limit;
  w.cancel = cancel;
  w.handler = handler;
  auto id = send_request(channel, method, std::move(params));
  if (!id) {
    WaitResult r;
    r.error = id.error();
    return r;
  }
  // The id exists only once the request has been sent, which is why the wait is completed here and
  // not with the other fields.
  w.awaited_id = *id;
  return await_response(channel, std::move(w));
}

// The answer, the failure, or `ended_text` when the turn ended first.
util::Result<Json> answer_of(WaitResult r, const std::string& ended_text) {
  // A turn that ended first is a failure here. A caller for which that is a normal outcome has to
  // look at r.kind before calling, as start_turn does for turn/start.
  switch (r.kind) {
    case WaitResult::Kind::Answer: return std::move(r.answer);
    case WaitResult::Kind::TurnEnded: return util::fail(ended_text);
    case WaitResult::Kind::Failure: break;
  }
  return util::fail(std::move(r.error));
}

}  // namespace

void set_terminator_for_tests(std::function<void(proc::Child&)> terminator) {
  std::lock_guard lock(terminator_mutex);
  terminator_hook = std::move(terminator);
}

CodexAppServer::~CodexAppServer() {
  // The channel goes first, then the child, then the group. This also runs when spawn_app_server
  // returns early, so the child may be absent.
  channel.reset();
  if (child) {
    // A try_wait that fails counts as still running, so the tree is killed unless the exit is
    // confirmed. The wait after the kill is bounded at 250 ms and its result ignored, because a
    // destructor has nobody to report to.
    if (auto state = child->try_wait(); !state || !*state) {
      registry::kill_process_tree(*child);
      (void)child->wait_for(std::chrono::milliseconds(250));
    }
  }
  group.reset();
}

// ------------------------------------------------------------ request builders

Json turn_input_items(const LaunchRequest& request) {
  // The prompt is the first item even when it is empty, and images follow in request order. A
  // reference that resolves to no path is dropped without an error: a prompt with two images, one
  // of them unresolvable, gives two items.
  Json items = Json::array();
  Json text = Json::object();
  text["type"] = "text";
  text["text"] = request.prompt;
  items.push_back(std::move(text));
  for (auto& image : request.images)
    if (auto path = images::image_path_from_reference(image, request.workspace)) {
      Json item = Json::object();
      item["type"] = "localImage";
      item["path"] = path->string();
      items.push_back(std::move(item));
    }
  return items;
}

// Any mode not named here, and no mode at all, gets "workspace-write". A new mode that must be
// stricter therefore needs its own branch. Comparing an empty optional with a literal is false, so
// none needs no check of its own.
std::string sandbox_for_mode(const std::optional<std::string>& mode) {
  if (mode == "bypass") return "danger-full-access";
  if (mode == "manual" || mode == "plugin-read-only") return "read-only";
  return "workspace-write";
}

// The caller adds its own fields to the returned params and reuses the method name in its error
// texts, so both parts of the pair are needed after the choice is made.
std::pair<std::string, Json> thread_request(const std::optional<std::string>& thread_id) {
  Json params = Json::object();
  if (!thread_id) return {"thread/start", params};
  params["threadId"] = *thread_id;
  params["excludeTurns"] = true;
  return {"thread/resume", params};
}

// A blank effort leaves the key out instead of sending an empty string. The model is written as
// given, so callers must rule out a blank one first, as both functions below do.
Json collaboration_mode_value(std::string_view mode, const std::string& model, const std::optional<std::string>& effort) {
  Json settings = Json::object();
  settings["model"] = model;
  if (!blank(effort)) settings["reasoning_effort"] = util::trim_unicode_space(*effort);
  Json out = Json::object();
  out["mode"] = std::string(mode);
  out["settings"] = std::move(settings);
  return out;
}

util::Result<Json> plan_collaboration_mode(const std::optional<std::string>& requested_model,
                                           const std::optional<std::string>& thread_model,
                                           const std::optional<std::string>& requested_effort) {
  // A blank request counts as no request: with "  " requested and "m1" reported by the thread,
  // "m1" is used. If both are blank the turn cannot be started in plan mode.
  const std::optional<std::string>& model = !blank(requested_model) ? requested_model : thread_model;
  if (blank(model))
    return util::fail(
        "codex plan mode needs a model for collaborationMode.settings, but neither the request nor the thread reported one");
  return collaboration_mode_value("plan", *model, requested_effort);
}

// Takes the thread's own model and effort, not the request's, so a decision turn keeps the
// settings the thread reported. A missing effort is accepted; a missing model is a failure.
util::Result<Json> restated_collaboration_mode(std::string_view mode, const std::optional<std::string>& thread_model,
                                               const std::optional<std::string>& thread_effort) {
  if (blank(thread_model)) return util::fail("thread/resume reported no model; cannot restate collaborationMode settings");
  return collaboration_mode_value(mode, *thread_model, thread_effort);
}

// Searches the turns in page order for the plan item with this id and compares the hash of its
// text with the reviewed one. Turns without an items array are skipped. Failures that mean the
// plan itself no longer matches begin with "codex plan is stale", unlike an answer without a turn
// page.
util::Status verify_plan_item(const Json& page, const std::string& plan_item_id, const std::string& content_hash) {
  auto* data = member(page, "data");
  if (!data || !data->is_array()) return util::fail("thread/turns/list returned no turn page");
  for (auto& turn : *data) {
    auto* items = member(turn, "items");
    if (!items || !items->is_array()) continue;
    for (auto& item : *items) {
      auto* type = member(item, "type");
      auto* id = member(item, "id");
      // Comparing as JSON values also checks the kind, so an item whose id is the number 7 does
      // not match the id "7".
      if (!type || *type != Json("plan") || !id || *id != Json(plan_item_id)) continue;
      auto* text = member(item, "text");
      if (!text || !text->is_string()) return util::fail("codex plan is stale: the thread's plan item carries no text");
      // The first matching item decides; later items with the same id are not looked at.
      if (plan_review::content_hash(text->get_ref<const std::string&>()) == content_hash) return {};
      return util::fail("codex plan is stale: plan content changed while awaiting review");
    }
  }
  return util::fail("codex plan is stale: the reviewed plan item is no longer in the thread");
}

std::string user_facing_error(const std::string& failure, const std::string& stderr_tail) {
  // An answer's error has the form "rpc:<code>:<message>". For "rpc:-32600:bad: input", dropping
  // four characters leaves "-32600:bad: input", and cutting at the first colon gives "bad: input",
  // so colons inside the message survive. A blank message falls through to the standard-error
  // tail.
  if (failure.starts_with("rpc:")) {
    auto rest = std::string_view(failure).substr(4);
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      auto candidate = rest.substr(colon + 1);
      if (!util::trim_unicode_space(candidate).empty()) return std::string(candidate);
    }
  }
  // A child may write bytes that are not valid UTF-8, so the tail is repaired before it is trimmed
  // and joined to the failure.
  auto tail = util::trim_unicode_space(util::lossy_utf8(stderr_tail));
  if (!tail.empty()) return failure + "\n" + tail;
  return failure;
}

std::string stderr_tail_of(CodexAppServer& server) {
  if (!server.stderr_tail) return "";
  // Waiting for the reader pays off only after the child has exited. A running child keeps the
  // pipe open, and the wait would just use up its 200 ms.
  if (server.child)
    if (auto ended = server.child->try_wait(); ended && *ended)
      server.stderr_tail->wait_ended(std::chrono::milliseconds(200));
  return server.stderr_tail->snapshot();
}

// ------------------------------------------------------------ the process

util::Result<std::unique_ptr<CodexAppServer>> spawn_app_server(const ProcessCommand& command,
                                                               const std::string& workspace) {
  proc::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.cwd = workspace;
  options.stdin_mode = proc::Stdio::Pipe;
  options.stdout_mode = proc::Stdio::Pipe;
  options.stderr_mode = proc::Stdio::Pipe;
  options.env = command_environment(command);
  auto server = std::make_unique<CodexAppServer>();
  // The group is made before the spawn so it can be passed in the options. The server keeps its
  // own share, because options is gone when this function returns.
  server->group = new_kill_on_close_job();
  options.group = server->group;
  auto spawned = proc::spawn(options);
  if (!spawned) return util::fail("failed to spawn codex app-server: " + spawned.error());
  // From here on the server owns the child, so an early return also ends it through the
  // destructor.
  server->child = std::move(*spawned);
  auto& child = *server->child;
  if (child.stdin_fd() < 0 || child.stdout_fd() < 0 || child.stderr_fd() < 0) {
    registry::kill_process_tree(child);
    return util::fail("missing stdio pipe after spawn");
  }
  auto slot = reader::hand_off_stdin(child, std::nullopt, true);
  // The channel takes over both directions of the conversation. Standard error gets its own
  // reader, so a child that logs a lot cannot fill that pipe and stall.
  server->channel = std::make_unique<CodexRpcChannel>(std::move(slot), child.release_stdout());
  server->stderr_tail = reader::spawn_stderr_tail(child.release_stderr());
  return server;
}

void terminate_app_server(CodexAppServer& server, CodexTurnState& state) {
  if (!server.child) {
    state.app_server_running = false;
    return;
  }
  terminate(*server.child);
  auto exited = server.child->try_wait();
  // Only a confirmed exit clears the flag; an error from try_wait leaves it set and leads to the
  // bounded wait below.
  state.app_server_running = !exited || !*exited;
  if (state.app_server_running) {
    // The tree kill's own bound; a child that outlives it must not hold the
    // run's end back forever.
    auto waited = server.child->wait_for(std::chrono::seconds(3));
    state.app_server_running = !waited || !*waited;
    if (state.app_server_running)
      diag::warn(diag::Component::engine,
                 "codex app-server (pid {}) still runs after the tree kill; ending its run anyway",
                 server.child->pid());
  }
}

// ------------------------------------------------------------ the turn

util::Result<std::optional<TurnStart>> start_turn(std::chrono::milliseconds turn_start_limit, CodexRpcChannel& channel,
                                                  const reader::RunReaderContext& run, reader::RunEventContext& ctx,
                                                  CodexTurnState& state, const LaunchRequest& request,
                                                  const std::shared_ptr<std::atomic<bool>>& cancel,
                                                  const std::optional<PlanDecisionContext>& plan) {
  // Captures the run, context and state by reference, so it must not outlive this call. It is
  // passed to every request below because the server may send requests of its own while any of
  // them is pending.
  const Handler handler = [&](const Json& m) { return handle_server_request(run, ctx, state, m); };
  const bool read_only = codex_read_only::is_plugin_read_only(request);
  const bool plan_mode = is_plan_mode(request);
  const auto& workspace = request.workspace;
  const std::string cwd = workspace.string();

  // Handshake.
  Json client = Json::object();
  client["name"] = "pallix";
  client["version"] = "0.2.0";
  Json capabilities = Json::object();
  // Asked for exactly when one of the special forms below is used: excludeTurns for a resumed
  // session, the environment and tool fields of a read-only run, thread/turns/list for a decision,
  // or collaborationMode. A fresh ordinary session uses none of them and sends false.
  capabilities["experimentalApi"] = request.session_id.has_value() || read_only || plan.has_value() || plan_mode;
  Json init = Json::object();
  init["clientInfo"] = std::move(client);
  init["capabilities"] = std::move(capabilities);
  auto initialized = TRY(answer_of(call(channel, "initialize", std::move(init), limits().initialize, cancel, handler),
                                   "the codex app-server ended before initialize was answered"));
  // The read-only checks come before the thread request, so a run that fails one of them never
  // opens a thread.
  if (read_only) {
    TRY(codex_read_only::check_version(initialized));
    const std::string ended = "Codex isolation preflight ended without a response";
    auto requirements = TRY(answer_of(
        call(channel, "configRequirements/read", Json::object(), limits().preflight, cancel, handler), ended));
    auto* r = member(requirements, "requirements");
    // The key must be present and null. A missing key fails just as a filled one does, so an
    // answer of unexpected shape is not taken for "no requirements".
    if (!r || !r->is_null()) return util::fail("Codex read-only planning does not support managed requirements");
    Json params = Json::object();
    params["cwd"] = cwd;
    params["includeLayers"] = true;
    auto config = TRY(answer_of(call(channel, "config/read", std::move(params), limits().preflight, cancel, handler), ended));
    // run_app_server_turn sets planning_home for read-only runs; a caller that does not set it is
    // stopped here instead of dereferencing an empty optional.
    if (!state.planning_home) return util::fail("Missing isolated Codex planning home");
    TRY(codex_read_only::check_config(config, *state.planning_home));
  }

  // Thread.
  auto [method, params] = thread_request(request.session_id);
  params["cwd"] = cwd;
  params["sandbox"] = sandbox_for_mode(request.permission_mode);
  params["approvalPolicy"] = "never";
  // The empty arrays are sent on purpose, as omitting the fields would leave the choice to the
  // server's defaults. The one environment is tied to the workspace directory.
  if (read_only) {
    params["ephemeral"] = true;
    params["dynamicTools"] = Json::array();
    params["selectedCapabilityRoots"] = Json::array();
    Json env = Json::object();
    env["environmentId"] = "local";
    env["cwd"] = cwd;
    params["environments"] = Json::array({std::move(env)});
  }
  util::set_if_present(params, "model", request.model);
  // A read-only run does not put the effort in the thread's config; the effort travels with the
  // turn request further down instead.
  if (!read_only && request.effort) {
    if (!params.contains("config")) params["config"] = Json::object();
    params["config"]["model_reasoning_effort"] = *request.effort;
  }
  const auto thread_limit = request.session_id ? limits().thread_resume : limits().thread_start;
  auto thread = TRY(answer_of(call(channel, method, std::move(params), thread_limit, cancel, handler),
                              "the codex app-server ended before " + method + " was answered"));
  // The sandbox is checked in the thread's answer, before any turn is started on it.
  if (read_only) TRY(codex_read_only::check_sandbox(thread));
  // The id in the answer wins. A resumed thread may fall back to the id it was asked for; a fresh
  // one without an id fails, since every later request names the thread.
  auto thread_id = text_at(thread, "/thread/id");
  if (!thread_id) thread_id = request.session_id;
  if (!thread_id) return util::fail(method + " returned no thread id");
  // Recorded before the plan check and turn/start, so the session id is known to the run even if
  // one of those fails.
  reader::normalize_engine_record(run, ctx, record::Session{*thread_id});
  if (request.model || request.effort) reader::normalize_engine_record(run, ctx, record::Launch{request.model, request.effort, std::nullopt});
  std::optional<std::string> thread_model, thread_effort;
  if (auto* m = member(thread, "model"); m && m->is_string()) thread_model = m->get<std::string>();
  // The nested value is read only when the top-level key is absent. A top-level null therefore
  // means no effort, even if the thread object carries "high".
  if (auto* e = member(thread, "reasoningEffort")) {
    if (e->is_string()) thread_effort = e->get<std::string>();
  } else {
    thread_effort = text_at(thread, "/thread/reasoningEffort");
  }
  if (thread_model) reader::normalize_engine_record(run, ctx, record::Model{*thread_model});
  // The effort record prefers the request, while the served record holds only what the thread
  // reported. Asking for "high" on a thread that reports "medium" records high here and medium as
  // served.
  if (auto effort = request.effort ? request.effort : thread_effort) reader::normalize_engine_record(run, ctx, record::Effort{*effort});
  if (thread_model || thread_effort) reader::normalize_engine_record(run, ctx, record::Served{thread_model, thread_effort});

  // Plan verification.
  if (plan) {
    // Asks for the 16 newest turns. A reviewed plan that lies further back is not found and counts
    // as stale. The check precedes turn/start, so a changed plan is never acted on.
    Json list = Json::object();
    list["threadId"] = *thread_id;
    list["itemsView"] = "full";
    list["limit"] = 16;
    list["sortDirection"] = "desc";
    auto page = TRY(answer_of(call(channel, "thread/turns/list", std::move(list), limits().turns_list, cancel, handler),
                              "the codex app-server ended before thread/turns/list was answered"));
    TRY(verify_plan_item(page, plan->native_plan_item_id, plan->content_hash));
  }

  // Turn.
  Json turn = Json::object();
  turn["threadId"] = *thread_id;
  turn["input"] = turn_input_items(request);
  // The turn repeats the read-only policy and also switches network access off, in addition to the
  // thread's sandbox.
  if (read_only) {
    turn["approvalPolicy"] = "never";
    Json sandbox = Json::object();
    sandbox["type"] = "readOnly";
    sandbox["networkAccess"] = false;
    turn["sandboxPolicy"] = std::move(sandbox);
  }
  // The three branches are exclusive. A decision's mode comes first and overrides the request's
  // own plan mode; an ordinary turn sends plain effort and model fields; a plan turn carries both
  // inside collaborationMode.
  if (plan) {
    turn["collaborationMode"] = TRY(restated_collaboration_mode(plan->collaboration_mode, thread_model, thread_effort));
  } else if (!plan_mode) {
    util::set_if_present(turn, "effort", request.effort);
    util::set_if_present(turn, "model", request.model);
  } else {
    turn["collaborationMode"] = TRY(plan_collaboration_mode(request.model, thread_model, request.effort));
  }
  auto started = call(channel, "turn/start", std::move(turn), turn_start_limit, cancel, handler);
  // Ending before the answer is a success without a TurnStart, so the caller skips the wait. It
  // has to be caught before answer_of, which would make it a failure.
  if (started.kind == WaitResult::Kind::TurnEnded) return std::optional<TurnStart>();
  auto answer = TRY(answer_of(std::move(started), ""));
  return std::optional<TurnStart>(TurnStart{*thread_id, text_at(answer, "/turn/id")});
}

// Unlike call, this sets no awaited id: the wait is for the end of the turn, not for an answer.
// Both non-failure kinds count as success.
util::Status await_turn_end(CodexRpcChannel& channel, const TurnStart& start, CodexTurnState& state,
                            const std::shared_ptr<std::atomic<bool>>& cancel, const Handler& handler) {
  state.turn_id = start.turn_id;
  CallWait w;
  w.label = "turn";
  w.deadline = Clock::now() + limits().turn;
  w.cancel = cancel;
  // Without a turn id there is nothing to name in an interrupt, so the wait then runs without an
  // interrupt target.
  if (start.turn_id) w.interrupt = InterruptTarget{start.thread_id, *start.turn_id};
  w.handler = handler;
  auto result = await_response(channel, std::move(w));
  if (result.kind == WaitResult::Kind::Failure) return util::fail(std::move(result.error));
  return {};
}

void finish_turn(const std::optional<std::string>& failure, const std::optional<std::string>& resume_session_id,
                 const reader::RunReaderContext& run, reader::RunEventContext& ctx, CodexTurnState& state,
                 const std::shared_ptr<std::atomic<bool>>& cancel, std::uint32_t generation) {
  // Read once, so the error and usage decisions below agree even if the flag changes meanwhile. A
  // cancelled run reports neither a failure nor its usage.
  const bool cancelled = cancel && cancel->load();
  // The run may be registered under its session id, its run id or the id it resumed. Duplicates
  // are dropped so each key is settled once: resuming "s1" as run "r1" with the id unchanged gives
  // s1 and r1.
  std::vector<std::string> keys;
  for (auto& key : {ctx.session_id, std::optional<std::string>(run.run_id), resume_session_id})
    if (key && std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
  // Open questions and plan reviews are settled before the closing record is made, so none is left
  // waiting on a turn that is over.
  if (run.registry)
    for (auto& key : keys) {
      for (auto& id : registry::take_pending_requests(*run.registry, key)) reader::normalize_engine_record(run, ctx, record::QuestionSettled{id});
      reader::expire_open_plan_reviews(run, ctx, key);
    }
  if (run.registry)
    registry::fail_replies_of_run(*run.registry, run.run_id, "Codex turn ended before the answer was acknowledged");
  if (failure && !cancelled) reader::normalize_engine_record(run, ctx, record::Error{*failure});
  // Skipped when a done or error was already emitted, so the run does not get a second closing
  // record.
  if (!ctx.done_emitted && !ctx.error_emitted)
    reader::normalize_engine_record(run, ctx, record::Done{ctx.session_id, cancelled ? std::nullopt : state.last_usage});
  // The generation goes with the key so that an entry taken over by a newer run is left in place.
  if (run.registry)
    for (auto& key : keys) registry::remove_live_session_if_current(*run.registry, key, generation);
  // A child that outlived its tree kill was named on standard error: its
  // run's held-back final event is released all the same.
  if (run.sink) ctx.finish(*run.sink, run.run_id, run.engine);
  // Flushed after ctx.finish, so the final event it releases is included.
  if (run.sink) run.sink->flush();
}

// ------------------------------------------------------------ the ordinary run

std::shared_ptr<TaskHandle> run_app_server_turn(SessionTaskInputs in) {
  auto task = std::make_shared<TaskHandle>();
  runtime::spawn_thread("codex-turn", [in = std::move(in), task]() mutable {
    reader::RunReaderContext run;
    fill_run_context(run, in);
    run.staging_paths = in.command.staging_paths;  // removed when the run record goes
    // Refers to the request held by `in`, which the lambda owns, so it stays valid until this
    // thread's work is done.
    const LaunchRequest& request = *in.request;
    reader::RunEventContext ctx(request.session_id);
    CodexTurnState state;
    state.workspace_path = request.workspace.string();
    state.plan_mode = is_plan_mode(request);
    std::optional<std::string> failure;
    std::unique_ptr<CodexAppServer> server;

    // Resolves the isolated home to its canonical path for the later config check. A failure here
    // skips the spawn but not finish_turn.
    if (codex_read_only::is_plugin_read_only(request)) {
      if (auto home = codex_read_only::isolated_home(in.command.command); !home) {
        failure = home.error();
      } else {
        std::error_code ec;
        auto canonical = fs::canonical(*home, ec);
        if (ec)
          failure = "Cannot verify isolated Codex home";
        else
          state.planning_home = canonical;
      }
    }
    if (!failure) {
      auto spawned = spawn_app_server(in.command.command, request.workspace.string());
      if (!spawned)
        failure = spawned.error();
      else
        server = std::move(*spawned);
    }
    if (server) {
      state.app_server_running = true;
      // Points the run's registry entry at this child's standard input before the handshake, as
      // the server can already ask questions during it.
      if (in.registry) registry::rebind_session_handle(*in.registry, in.run_id, server->channel->stdin_slot);
      const Handler handler = [&](const Json& m) { return handle_server_request(run, ctx, state, m); };
      auto started = start_turn(limits().turn_start, *server->channel, run, ctx, state, request, run.cancel);
      // Three outcomes: a failure, a running turn that still has to be awaited, or an empty value
      // for a turn that has already ended.
      if (!started) {
        failure = started.error();
      } else if (*started) {
        if (auto ended = await_turn_end(*server->channel, **started, state, run.cancel, handler); !ended)
          failure = ended.error();
      }
      // Runs after success and failure alike. It must precede stderr_tail_of, which reads to the
      // end of the pipe only once the child has exited.
      terminate_app_server(*server, state);
      if (failure) failure = user_facing_error(*failure, stderr_tail_of(*server));
    }
    // Drops the channel and child before the run is closed, so nothing of the server is left when
    // the final event goes out.
    server.reset();
    finish_turn(failure, request.session_id, run, ctx, state, run.cancel, in.pid);
    // Comes last, so whoever waits on the task sees a run that is already closed.
    task->mark_finished();
  });
  return task;
}

void install() {
  register_session_task("codex", run_app_server_turn);
  install_plan_turns();
}

}  // namespace engine::codex_app
