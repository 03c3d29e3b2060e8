// The hand-over from the run start to the spawner: an admitted run becomes a
// process or a session turn.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/launch.hpp"
#include "util/result.hpp"

namespace app { struct AppState; }
namespace event_sink { class EventSink; }

namespace engine {

class TaskSlot;

// The answer of a started run.
struct SendResult {
  std::string run_id;
  std::optional<std::string> session_id;
};

// An admitted run, in the order the start hands it over. `cancel` and `task`
// are the very handles stored in the run's registry placeholder.
struct SpawnRequest {
  std::string engine;
  std::string workspace_path;
  std::string prompt;
  std::vector<PromptContribution> prompt_contributions;
  std::string run_id;  // always present here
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
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<TaskSlot> task;
  std::optional<bool> native_compact;
  std::optional<bool> computer_use;
};

// The inputs of launch preparation for a spawn request (the flags true only
// when given as true).
LaunchInputs launch_inputs_for(const SpawnRequest& request, std::vector<std::string> granted_roots, bool remote);

// Starts the run; answers once its process or session task exists. A failure
// comes before the placeholder was replaced, so the caller can remove it.
util::Result<SendResult> spawn_engine_run(SpawnRequest request);

}  // namespace engine
