// Engine runs a plugin starts with its "agent" grant: run ids that carry the
// plugin, events on their own channel, and the isolated read-only form.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "engine/run/spawn.hpp"
#include "util/result.hpp"

namespace app { struct AppState; }

namespace plugin_caps {

struct AgentStartArgs {
  std::string plugin_id;
  std::string engine;
  std::string prompt;
  std::string workspace_path;
  std::optional<std::string> model;
  std::optional<std::string> provider_id;
  std::optional<std::string> session_id;
  bool read_only = false;
  std::optional<std::string> request_id;
};

util::Result<engine::SendResult> agent_start(std::shared_ptr<app::AppState> state, AgentStartArgs args);
// The checks of an interrupt: an enabled plugin with the grant that owns the run id.
util::Status check_agent_interrupt(const std::string& plugin_id, const std::string& run_id);

}  // namespace plugin_caps
