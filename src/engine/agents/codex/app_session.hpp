// A local Codex run: one `codex app-server` child per run, the handshake, the
// thread, an optional plan verification, exactly one turn, its wait, and the
// end of the run.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/agents/codex/app_channel.hpp"
#include "engine/agents/codex/app_handler.hpp"
#include "engine/run/adapter.hpp"
#include "platform/process.hpp"
#include "util/result.hpp"

namespace engine {
struct LaunchRequest;
struct SessionTaskInputs;
class TaskHandle;
}  // namespace engine

namespace engine::codex_app {

// The waits' limits; tests shorten them.
struct Limits {
  std::chrono::milliseconds initialize{15'000};
  std::chrono::milliseconds preflight{15'000};
  std::chrono::milliseconds thread_start{90'000};
  std::chrono::milliseconds thread_resume{30'000};
  std::chrono::milliseconds turns_list{30'000};
  std::chrono::milliseconds turn_start{1'800'000};
  std::chrono::milliseconds plan_turn_start{30'000};
  std::chrono::milliseconds turn{1'800'000};
};
Limits& limits();

// The running child: ended with its tree when dropped.
struct CodexAppServer {
  std::optional<platform::process::Child> child;
  std::shared_ptr<platform::process::KillGroup> group;
  std::unique_ptr<CodexRpcChannel> channel;
  std::shared_ptr<reader::StderrTail> stderr_tail;
  ~CodexAppServer();
};

util::Result<std::unique_ptr<CodexAppServer>> spawn_app_server(const ProcessCommand& command,
                                                               const std::string& workspace);

// What a plan decision's next turn restates and verifies.
struct PlanDecisionContext {
  std::string native_plan_item_id;
  std::string content_hash;
  std::string collaboration_mode;  // "default" or "plan"
};

struct TurnStart {
  std::string thread_id;
  std::optional<std::string> turn_id;
};

// A started turn, or none when the turn ended before `turn/start` was answered.
util::Result<std::optional<TurnStart>> start_turn(std::chrono::milliseconds turn_start_limit, CodexRpcChannel& channel,
                                                  const reader::RunReaderContext& run, reader::RunEventContext& ctx,
                                                  CodexTurnState& state, const LaunchRequest& request,
                                                  const std::shared_ptr<std::atomic<bool>>& cancel,
                                                  const std::optional<PlanDecisionContext>& plan = std::nullopt);
util::Status await_turn_end(CodexRpcChannel& channel, const TurnStart& start, CodexTurnState& state,
                            const std::shared_ptr<std::atomic<bool>>& cancel,
                            const std::function<IncomingOutcome(const Json&)>& handler);

// Kills the child's tree and notes whether it is gone.
void terminate_app_server(CodexAppServer& server, CodexTurnState& state);

void finish_turn(const std::optional<std::string>& failure, const std::optional<std::string>& resume_session_id,
                 const reader::RunReaderContext& run, reader::RunEventContext& ctx, CodexTurnState& state,
                 const std::shared_ptr<std::atomic<bool>>& cancel, std::uint32_t generation);

// An error answer's message alone; else the failure with the trimmed standard-error tail.
std::string user_facing_error(const std::string& failure, const std::string& stderr_tail);
// The app-server's standard-error tail; once the child has ended, read to the
// end of the pipe first (bounded), so the last lines it wrote are in it.
std::string stderr_tail_of(CodexAppServer& server);

// Request builders.
Json turn_input_items(const LaunchRequest& request);
std::string sandbox_for_mode(const std::optional<std::string>& mode);
std::pair<std::string, Json> thread_request(const std::optional<std::string>& thread_id);
Json collaboration_mode_value(std::string_view mode, const std::string& model, const std::optional<std::string>& effort);
util::Result<Json> plan_collaboration_mode(const std::optional<std::string>& requested_model,
                                           const std::optional<std::string>& thread_model,
                                           const std::optional<std::string>& requested_effort);
util::Result<Json> restated_collaboration_mode(std::string_view mode, const std::optional<std::string>& thread_model,
                                               const std::optional<std::string>& thread_effort);
util::Status verify_plan_item(const Json& turns_page, const std::string& plan_item_id, const std::string& content_hash);

// The session task of local Codex runs.
std::shared_ptr<TaskHandle> run_app_server_turn(SessionTaskInputs inputs);
void install();
// The plan-decision turns of respond_plan_review (part of install).
void install_plan_turns();

// Tests: replaces the child terminator (none restores it).
void set_terminator_for_tests(std::function<void(platform::process::Child&)> terminator);

}  // namespace engine::codex_app
