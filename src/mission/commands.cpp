// The mission workbench's two desktop commands: a mission run is an engine run
// whose id begins "mission-", whose events go to mission-agent://event and
// which may restrict the agent's tools. Both refuse an id outside the prefix
// before the engine core is reached, so a chat or plugin run is never touched.
#include <fmt/format.h>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "engine/run/registry.hpp"
#include "engine/start_run.hpp"
#include "util/utf8.hpp"

namespace mission {
namespace {

constexpr std::string_view kMissionPrefix = "mission-";

// The id as a JSON string: quoted, with its quotes, backslashes and control characters escaped.
std::string quoted_id(const std::string& id) { return dispatch::json(id).dump(); }

dispatch::Reply mission_agent_start(dispatch::Context& ctx, const dispatch::Args& args) {
  std::string run_id;
  if (auto given = args.opt_str("runId")) {
    if (!given->starts_with(kMissionPrefix))
      return dispatch::error(fmt::format("run id {} is not a mission run id", quoted_id(*given)));
    run_id = std::move(*given);
  } else {
    run_id = std::string(kMissionPrefix) + util::new_uuid();
  }
  engine::RunStartRequest r;
  r.engine = args.str("engine");
  r.prompt = args.str("prompt");
  r.workspace_path = args.str("workspacePath");
  r.model = args.opt_str("model");
  r.effort = args.opt_str("effort");
  r.provider_id = args.opt_str("providerId");
  r.session_id = args.opt_str("sessionId");
  r.allowed_tools = args.opt_strings("allowedTools");
  r.run_id = std::move(run_id);
  // The state outlives every command; the pointer does not own it.
  r.state = std::shared_ptr<app::AppState>(std::shared_ptr<void>(), &ctx.state);
  r.sink = ctx.state.mission_agent_sink;
  auto started = engine::start_run(std::move(r));
  if (!started) return dispatch::error(started.error());
  dispatch::json out;
  engine::to_json(out, *started);
  return out;
}

ORVANE_BIND("mission_agent_start", mission_agent_start);

ORVANE_BIND_DEFERRED("mission_agent_interrupt", [](dispatch::Context& ctx, const dispatch::Args& args,
                                                   dispatch::Deferred d) {
  auto run_id = args.str("runId");
  if (!run_id.starts_with(kMissionPrefix)) {
    d.answer(dispatch::error(fmt::format("run id {} not owned by the mission workbench", quoted_id(run_id))));
    return;
  }
  dispatch::answer_blocking(std::move(d), [runs = ctx.state.runs, run_id = std::move(run_id)]() -> dispatch::Reply {
    return dispatch::json(runs && engine::registry::interrupt_run(runs, run_id));
  });
});

}  // namespace
}  // namespace mission
