// The next Codex turn of a plan decision: the command prepared like a launch,
// the app-server started and the turn begun while respond_plan_review waits,
// the rest of the turn left to a detached task.
#include <thread>

#include "engine/agents/codex/app_session.hpp"
#include "engine/agents/codex/provider_env.hpp"
#include "engine/agents/codex/plan_turns.hpp"
#include "engine/run/decisions.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/reader.hpp"
#include "engine/run/registry.hpp"
#include "engine/run/spawn.hpp"
#include "core/runtime.hpp"

namespace engine::codex_app {

namespace {

// One plan turn with an app-server of its own. After start_turn, either continue_turn sees the
// turn through on another thread or end_failed_turn closes it; both finish in end, which gives up
// the server, so nothing may use the object's channel after that.
class AppServerPlanTurn : public PlanTurnServer, public std::enable_shared_from_this<AppServerPlanTurn> {
 public:
  AppServerPlanTurn(std::unique_ptr<CodexAppServer> server, const PlanTurnLaunch& launch)
      : server_(std::move(server)), ctx_(launch.thread_id) {
    run_.engine = "codex";
    run_.run_id = launch.run_id;
    run_.sink = launch.sink;
    run_.registry = launch.registry;
    run_.plan_review_store = launch.db;
    run_.session_id = launch.thread_id;
    run_.pid = launch.pid;
    // Takes over the live entry's cancel flag, so that a cancellation set there reaches the waits
    // of this turn.
    if (launch.registry)
      if (auto entry = registry::get_live_session(*launch.registry, launch.run_id)) run_.cancel = entry->cancel;
    resume_ = launch.thread_id;
    request_.workspace = launch.workspace_path;
    request_.session_id = launch.thread_id;
    state_.workspace_path = launch.workspace_path;
    // The server handed in has already been started, so the state says so from the beginning.
    state_.app_server_running = true;
  }

  // Removed when the turn's run record goes.
  void keep_staging(std::vector<std::filesystem::path> paths) { run_.staging_paths = std::move(paths); }

  // Hands out the channel's own slot, so outside writers share its lock. It must be called before
  // end resets the server; a slot already handed out stays alive through shared ownership.
  std::shared_ptr<reader::StdinSlot> stdin_handle() override { return server_->channel->stdin_slot; }

  util::Status start_turn(const std::string& thread_id, const std::string& content_hash,
                          const PlanDecisionPrompt& prompt) override {
    // The request is filled in first because is_plan_mode and the start call read it. The plan
    // mode must be set before the turn begins, as the message handler ignores plan items without
    // it.
    request_.session_id = thread_id;
    request_.prompt = prompt.prompt;
    request_.permission_mode = prompt.permission_mode;
    state_.plan_mode = is_plan_mode(request_);
    PlanDecisionContext plan{prompt.native_plan_item_id, content_hash, prompt.collaboration_mode};
    // The namespace has to be spelled out, since this method hides the free function of the same
    // name.
    auto started = codex_app::start_turn(limits().plan_turn_start, *server_->channel, run_, ctx_, state_, request_,
                                         run_.cancel, plan);
    if (!started) return util::fail(started.error());
    started_ = std::move(*started);
    return {};
  }

  void continue_turn() override {
    // The lambda holds a shared pointer, so the object outlives a caller that lets go of it while
    // the thread is still running.
    runtime::spawn_thread("codex-plan-turn", [self = shared_from_this()] {
      std::optional<std::string> failure;
      // If no turn was started there is nothing to wait for, and the thread goes straight to
      // closing the server.
      if (self->started_) {
        const auto handler = [&](const Json& m) { return handle_server_request(self->run_, self->ctx_, self->state_, m); };
        if (auto ended = await_turn_end(*self->server_->channel, *self->started_, self->state_, self->run_.cancel, handler);
            !ended)
          failure = ended.error();
      }
      terminate_app_server(*self->server_, self->state_);
      // This reads the server's stderr tail, so it has to come before end, which destroys the
      // server.
      if (failure) failure = self->failure_text(*failure);
      self->end(failure);
    });
  }

  // Keeps the text as well as returning it, because end_failed_turn passes the stored copy on.
  // Call this first, or the turn ends with an empty failure text.
  std::string failure_text(const std::string& error) override {
    failure_ = user_facing_error(error, stderr_tail_of(*server_));
    return failure_;
  }

  void end_failed_turn() override {
    terminate_app_server(*server_, state_);
    end(failure_);
  }

 private:
  // The server goes first, then finish_turn gets the run's remaining state. Calling this before
  // the last use of server_ would leave a null pointer behind.
  void end(const std::optional<std::string>& failure) {
    server_.reset();
    finish_turn(failure, resume_, run_, ctx_, state_, run_.cancel, run_.pid);
  }

  std::unique_ptr<CodexAppServer> server_;
  reader::RunReaderContext run_;
  reader::RunEventContext ctx_;
  CodexTurnState state_;
  LaunchRequest request_;
  std::optional<std::string> resume_;
  std::optional<TurnStart> started_;
  std::string failure_;
};

class AppServerPlanTurns : public PlanTurns {
 public:
  util::Result<EngineCommand> prepare(const PlanTurnLaunch& launch) override {
    LaunchInputs in;
    in.engine = "codex";
    in.workspace = launch.workspace_path;
    in.session_id = launch.thread_id;
    in.additional_dirs = launch.granted_roots;
    in.provider_id = launch.provider_id;
    // The callback is optional in the launch data, so its absence becomes an error result instead
    // of a call on nothing.
    if (!launch.prepare_launch) return util::fail("launch preparation is not available");
    auto plan = TRY(launch.prepare_launch(in));
    // What the private configuration expects and nothing supplies comes from the login shell.
    codex_provider_env::probe_provider_env(plan.command.command);
    // Only the command outlives this function. The explicit move is needed because a returned
    // member of a local is otherwise copied.
    return std::move(plan.command);
  }

  util::Result<std::shared_ptr<PlanTurnServer>> spawn_app_server(const EngineCommand& command,
                                                                 const PlanTurnLaunch& launch) override {
    auto server = TRY(codex_app::spawn_app_server(command.command, launch.workspace_path));
    auto turn = std::make_shared<AppServerPlanTurn>(std::move(server), launch);
    // The paths are copied, since the command remains the caller's, and the turn's run context
    // then holds them.
    turn->keep_staging(command.staging_paths);
    return std::shared_ptr<PlanTurnServer>(std::move(turn));
  }
};

}  // namespace

// One shared object serves all plan turns; what belongs to a single turn is kept in its
// AppServerPlanTurn.
void install_plan_turns() { set_plan_turns(std::make_shared<AppServerPlanTurns>()); }

}  // namespace engine::codex_app
