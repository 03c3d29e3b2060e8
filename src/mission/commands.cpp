// The mission workbench's two desktop commands: a mission run is an engine run
// whose id begins "mission-", whose events go to mission-agent://event and
// which may restrict the agent's tools. Both refuse an id outside the prefix
// before the engine core is reached, so a chat or plugin run is never touched.
#include <fmt/format.h>

#include "core/bind_command.hpp"
#include "core/state.hpp"
#include "engine/run/registry.hpp"
#include "engine/start_run.hpp"
#include "util/arg_record.hpp"
#include "util/utf8.hpp"

namespace mission {
namespace {

constexpr std::string_view kMissionPrefix = "mission-";

// The id as a JSON string: quoted, with its quotes, backslashes and control characters escaped.
std::string quoted_id(const std::string& id) { return dispatch::json(id).dump(); }

namespace ar = util::arg_record;
namespace sj = util::strict_json;

struct MissionStartArgs {
  std::string engine;
  std::string prompt;
  std::string workspace_path;  // "workspacePath"
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> provider_id;  // "providerId"
  std::optional<std::string> session_id;   // "sessionId"
  // "allowedTools": absent lets the agent keep its own tools, an empty list allows none.
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::string> run_id;  // "runId"
};
sj::Read<MissionStartArgs> read_mission_start_args(const sj::Value& v) {
  MissionStartArgs a;
  auto strings = [](const sj::Value& list) { return sj::read_list(list, sj::read_string); };
  return ar::finished(
      ar::read_record(v, "MissionStartArgs",
                      {ar::text("engine", a.engine), ar::text("prompt", a.prompt),
                       ar::text("workspacePath", a.workspace_path), ar::opt_text("model", a.model),
                       ar::opt_text("effort", a.effort), ar::opt_text("providerId", a.provider_id),
                       ar::opt_text("sessionId", a.session_id), ar::optional("allowedTools", a.allowed_tools, strings),
                       ar::opt_text("runId", a.run_id)}),
      std::move(a));
}

struct MissionRunIdArgs {
  std::string run_id;  // "runId"
};
sj::Read<MissionRunIdArgs> read_mission_run_id_args(const sj::Value& v) {
  MissionRunIdArgs a;
  return ar::finished(ar::read_record(v, "MissionRunIdArgs", {ar::text("runId", a.run_id)}), std::move(a));
}

dispatch::Reply mission_agent_start(const dispatch::Scope& s, const MissionStartArgs& a) {
  std::string run_id;
  if (a.run_id) {
    if (!a.run_id->starts_with(kMissionPrefix))
      return dispatch::error(fmt::format("run id {} is not a mission run id", quoted_id(*a.run_id)));
    run_id = *a.run_id;
  } else {
    run_id = std::string(kMissionPrefix) + util::new_uuid();
  }
  engine::RunStartRequest r;
  r.engine = a.engine;
  r.prompt = a.prompt;
  r.workspace_path = a.workspace_path;
  r.model = a.model;
  r.effort = a.effort;
  r.provider_id = a.provider_id;
  r.session_id = a.session_id;
  r.allowed_tools = a.allowed_tools;
  r.run_id = std::move(run_id);
  // The state outlives every command; the pointer does not own it.
  r.state = std::shared_ptr<app::AppState>(std::shared_ptr<void>(), &s.state);
  r.sink = s.state.mission_agent_sink;
  auto started = engine::start_run(std::move(r));
  if (!started) return dispatch::error(started.error());
  dispatch::json out;
  engine::to_json(out, *started);
  return out;
}

// The interrupt waits for the run to stop: on the blocking pool.
dispatch::Reply mission_agent_interrupt(const dispatch::Scope& s, const MissionRunIdArgs& a) {
  if (!a.run_id.starts_with(kMissionPrefix))
    return dispatch::error(fmt::format("run id {} not owned by the mission workbench", quoted_id(a.run_id)));
  return dispatch::json(s.state.runs && engine::registry::interrupt_run(s.state.runs, a.run_id));
}

[[maybe_unused]] const bool mission_commands_bound = [] {
  dispatch::bind_command("mission_agent_start", read_mission_start_args, mission_agent_start);
  dispatch::bind_command_blocking("mission_agent_interrupt", read_mission_run_id_args, mission_agent_interrupt);
  return true;
}();

}  // namespace
}  // namespace mission
