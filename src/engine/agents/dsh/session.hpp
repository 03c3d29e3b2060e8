// The DSH turn as a session task: set-up through the host's RPC, then the
// multiplexed stream, plan mode, the prompt, the relay and the end of the turn.
// Each turn runs on a thread of its own: it blocks on the host for the whole
// turn and must not hold a runtime worker or blocking-pool thread that long.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>

#include "dsh_host/rpc.hpp"
#include "engine/agents/dsh/mux.hpp"
#include "engine/agents/dsh/turn.hpp"
#include "engine/run/spawn.hpp"

namespace engine::dsh_session {

// The turn's waits and connection limits; tests shorten them and read their
// own settings file.
struct TurnParams {
  std::chrono::milliseconds readiness{5000};
  std::chrono::milliseconds plan_confirmation{10000};
  std::chrono::milliseconds tick{150};
  MuxLimits mux;
  std::optional<std::filesystem::path> settings_path;  // else the application's
};
TurnParams turn_params();
void set_turn_params_for_tests(const TurnParams& timing);

// A `commands/execute` "/plan" reply the turn can go on with.
util::Status check_plan_command_reply(const RecordJson& reply);
// The user-facing text of a refused prompt.
std::string prompt_failure_text(const dsh_host::RpcError& error);
// "pallix-" and a fresh version-4 UUID.
std::string new_prompt_request_id();

// The stream phase after the set-up, to the relay's end. The failure is the
// turn's error text.
util::Status run_session(const FrameTarget& target, DshStreamState& state, const LaunchRequest& request,
                         dsh_host::DshHostState& host, const std::atomic<bool>& cancel, DshMux& mux);

// The whole turn on the calling thread, end steps included; `task` is marked
// finished last.
void run_turn(const SessionTaskInputs& in, const std::shared_ptr<dsh_host::DshHostState>& host,
              const std::shared_ptr<DshMux>& mux, TaskHandle& task);
// The session task of `dsh`: a thread per turn over the application's host; the
// handle's abort closes the stream.
std::shared_ptr<TaskHandle> run_task(SessionTaskInputs in);
// The same over the given host.
std::shared_ptr<TaskHandle> run_task_on(SessionTaskInputs in, std::shared_ptr<dsh_host::DshHostState> host);
void install();

}  // namespace engine::dsh_session
