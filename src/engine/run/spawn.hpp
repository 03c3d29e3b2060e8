// The hand-over from the run start to the spawner: an admitted run becomes a
// process or a session turn.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/adapter.hpp"
#include "engine/run/event_text.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/registry.hpp"
#include "platform/env.hpp"
#include "util/result.hpp"

namespace app { struct AppState; }
namespace db { class Db; }
namespace event_sink { class EventSink; }

namespace engine {

class TaskSlot;

// The answer of a started run.
struct SendResult {
  std::string run_id;
  std::optional<std::string> session_id;
};

// What a run is asked to do, the same from the start of a run to its spawn.
struct RunRequest {
  std::string engine;
  std::string workspace_path;
  std::string prompt;
  std::vector<PromptContribution> prompt_contributions;
  std::optional<std::string> session_id;
  std::optional<std::vector<std::string>> image_paths;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permission;
  std::optional<std::string> provider_id;
  std::optional<std::string> memory_bot;
  std::optional<std::vector<std::string>> allowed_tools;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<event_sink::EventSink> sink;
  std::optional<bool> native_compact;
  std::optional<bool> computer_use;
};

// An admitted run, as the start hands it over. `cancel` and `task` are the very
// handles stored in the run's registry placeholder.
struct SpawnRequest : RunRequest {
  std::string run_id;  // always present here
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<TaskSlot> task;
};

// The synthetic process id of a session run or a plan-review turn: one
// process-wide counter from 2147483647, wrapping at 2^32.
std::uint32_t next_synthetic_pid();

// What every session task is started with. The task emits the run's events
// through its own event context on `sink`, answers questions through the
// registry and, when the turn ends, removes the run's entries that still carry
// `pid`; then it marks its handle finished.
struct SessionTaskInputs {
  std::string engine;
  std::string run_id;
  std::shared_ptr<const LaunchRequest> request;
  EngineCommand command;  // the session command (amended by the Codex probe)
  std::string program;
  std::shared_ptr<event_sink::EventSink> sink;  // the caller's sink
  std::shared_ptr<Registries> registry;
  std::shared_ptr<db::Db> db;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint32_t pid = 0;
  std::optional<std::string> session_id;  // the session the run resumes
  // The application's state, for a session that talks to one of its services:
  // valid only while the session task is being made (the spawn's caller holds
  // it), so a task takes what it needs of it then and never keeps the pointer.
  app::AppState* app = nullptr;
};
using SessionTask = std::function<std::shared_ptr<TaskHandle>(SessionTaskInputs)>;
namespace reader { struct RunReaderContext; }
// The run's identity for the normaliser, from what its session task was given.
void fill_run_context(reader::RunReaderContext& run, const SessionTaskInputs& in);

// The environment an agent child starts with: ours, less the command's
// removals, plus its own variables, and the default PATH so that agents
// installed through npm, nvm and the like find their own tools.
platform::env::Environment command_environment(const ProcessCommand& command);

// Each engine's issue plugs its session task in here; an engine without one
// gets the stand-in.
void register_session_task(std::string_view engine, SessionTask task);
SessionTask session_task_for(std::string_view engine);
// The stand-in: one `error` "engine {} session is not available yet", then the
// real tasks' end (context finished, sink flushed, entries removed, handle
// finished).
std::shared_ptr<TaskHandle> standin_session_task(SessionTaskInputs inputs);

// A per-turn agent process, local workspace.
struct PerTurnLaunch {
  std::string engine;
  std::string run_id;
  std::string workspace_path;
  std::optional<std::string> cwd;  // the process's folder when not the workspace (remote: ".")
  std::string program;  // the resolved executable, named in the spawn failure
  EngineCommand command;
  std::unique_ptr<EngineAdapter> adapter;
  // The launch request's values, as it holds them.
  std::optional<std::string> model, effort, permission, provider_id, memory_bot;
  std::optional<std::vector<std::string>> allowed_tools;
  // Shown in the run's `launch` event.
  std::optional<std::string> display_model, display_effort;
  std::optional<std::optional<std::string>> comparison_model;
  std::shared_ptr<event_sink::EventSink> sink;
  bool sink_is_engine_sink = false;
  std::shared_ptr<Registries> registry;
  std::shared_ptr<db::Db> db;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<TaskSlot> task_slot;
};

// Starts the process, registers the run and starts its reader; answers the
// session id the command carries (the SendResult's sessionId).
util::Result<std::optional<std::string>> start_per_turn_process(PerTurnLaunch launch);

}  // namespace engine
