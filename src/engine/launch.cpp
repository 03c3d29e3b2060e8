#include "engine/launch.hpp"

#include "engine/child.hpp"
#include "engine/spawn.hpp"

namespace engine {

std::string_view placement_name(Placement placement) {
  return placement == Placement::SystemTail ? "system-tail" : "request-tail";
}

std::optional<Placement> placement_from(std::string_view text) {
  if (text == "system-tail") return Placement::SystemTail;
  if (text == "request-tail") return Placement::RequestTail;
  return std::nullopt;
}

void release_computer_use_injection(EngineCommand& command) { command.computer_use.reset(); }

void discard_prepared_command(EngineCommand& command) {
  remove_staging_path(command.staging_paths);
  command.staging_paths.clear();
  release_computer_use_injection(command);
}

LaunchInputs launch_inputs_for(const SpawnRequest& r, std::vector<std::string> granted_roots, bool remote) {
  LaunchInputs in;
  in.engine = r.engine;
  in.workspace = r.workspace_path;
  in.session_id = r.session_id;
  in.prompt = r.prompt;
  in.prompt_contributions = r.prompt_contributions;
  in.native_compact = r.native_compact.value_or(false);
  in.image_paths = r.image_paths;
  in.model = r.model;
  in.effort = r.effort;
  in.permission = r.permission;
  in.additional_dirs = std::move(granted_roots);
  in.provider_id = r.provider_id;
  in.computer_use = r.computer_use.value_or(false);
  in.memory_bot = r.memory_bot;
  in.allowed_tools = r.allowed_tools;
  in.remote = remote;
  return in;
}

util::Result<LaunchPlan> prepare_launch(const LaunchInputs&) {
  return util::fail("launch preparation is not available yet");
}

}  // namespace engine
