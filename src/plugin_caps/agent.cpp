/*
 * Turns a plugin's request into an engine run, and decides whether a plugin may interrupt one.
 * Both paths first load the plugin's current grants and require the agent grant. Starting then
 * settles the run id and the tool list before filling the request, so a refusal there starts
 * nothing. The plugin id built into the run id is what the interrupt check later matches.
 */
#include "plugin_caps/agent.hpp"

#include <fmt/format.h>

#include "core/state.hpp"
#include "engine/agents/codex/read_only_checks.hpp"
#include "engine/run/launch.hpp"
#include "engine/start_run.hpp"
#include "plugin_caps/checks.hpp"
#include "util/quoted.hpp"

namespace plugin_caps {

util::Result<engine::SendResult> agent_start(std::shared_ptr<app::AppState> state, AgentStartArgs args) {
  auto grants = TRY(require_enabled_plugin(args.plugin_id));
  TRY(require_agent_grant(grants, args.plugin_id));
  auto run_id = TRY(plugin_agent_run_id(args.plugin_id, args.request_id));
  auto tools = TRY(engine::plugin_read_only_tools(args.engine, args.read_only));
  const bool read_only_codex = args.read_only && args.engine == "codex";
  engine::RunStartRequest r;
  // Copied, not moved, because args.engine is read again below when the session id is chosen.
  r.engine = args.engine;
  r.workspace_path = std::move(args.workspace_path);
  r.prompt = std::move(args.prompt);
  // A read-only Codex run plans in a home of its own: it never resumes a session.
  r.session_id = engine::codex_read_only::model_for_mode(args.engine, args.session_id, args.read_only);
  r.model = std::move(args.model);
  if (read_only_codex) r.permission = std::string(engine::codex_read_only::kMode);
  r.provider_id = std::move(args.provider_id);
  r.run_id = std::move(run_id);
  r.allowed_tools = std::move(tools);
  // Read before the next line moves state away; a null state gives a null sink.
  r.sink = state ? state->plugin_agent_sink : nullptr;
  r.state = std::move(state);
  return engine::start_run(std::move(r));
}

util::Status check_agent_interrupt(const std::string& plugin_id, const std::string& run_id) {
  auto grants = TRY(require_enabled_plugin(plugin_id));
  TRY(require_agent_grant(grants, plugin_id));
  // Ownership is judged from the id's text alone, so a finished run's id passes too.
  if (!owns_run(plugin_id, run_id))
    return util::fail(fmt::format("{}: run id {} not owned by this plugin", plugin_id, util::quoted(run_id)));
  return {};
}

}  // namespace plugin_caps
