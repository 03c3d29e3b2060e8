// The spawner: prepares the launch, chooses the transport and starts the run.
#include "engine/spawn_run.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/state.hpp"
#include "db/db.hpp"
#include "engine/prepare_launch.hpp"
#include "engine/run/spawn.hpp"
#include "engine/run/wsl_transport.hpp"

namespace engine {

util::Result<SendResult> spawn_engine_run(SpawnRequest req) {
  // Decided before preparation, because the launch inputs already depend on whether the workspace
  // is remote. Without a database no target can be looked up and the run counts as local.
  auto target = wsl_transport::remote_target_for_workspace(req.state ? req.state->db.get() : nullptr,
                                                          req.workspace_path);
  const bool remote = target.has_value();
  // A failed listing leaves the roots empty and does not stop the run.
  std::vector<std::string> roots;
  if (req.state && req.state->db)
    if (auto listed = req.state->db->list_granted_roots()) roots = std::move(*listed);
  auto plan = TRY(prepare_launch(launch_inputs_for(req, std::move(roots), remote)));

  // Without an adapter the run takes the per-turn path. An adapter gets the session path either by
  // driving its own transport or by asking for it for this request.
  const bool session = plan.adapter && (plan.adapter->drives_own_transport(remote) ||
                                        plan.adapter->runs_as_session(plan.request));
  auto registry = req.state ? req.state->runs : nullptr;
  // From here on a prepared command exists, so an early return has to discard it first.
  if (!registry) {
    discard_prepared_command(plan.command);
    return util::fail("the engine registry is not available");
  }
  auto db = req.state ? req.state->db : nullptr;

  if (!session) {
    PerTurnLaunch l;
    l.engine = req.engine;
    l.run_id = req.run_id;
    l.workspace_path = req.workspace_path;
    l.program = plan.program;
    l.command = std::move(plan.command);
    l.adapter = std::move(plan.adapter);
    // A reference into the plan: the fields are copied, not moved, because the session id is still
    // read for the remote check below.
    auto& r = plan.request;
    l.model = r.model;
    l.effort = r.effort;
    l.permission = r.permission_mode;
    l.provider_id = r.provider_id;
    l.memory_bot = r.memory_bot;
    l.allowed_tools = r.allowed_tools;
    // What the launch event shows: the engine's own default when the request
    // names no model.
    l.display_model = r.model;
    if (!l.display_model && l.adapter) l.display_model = l.adapter->default_display_model();
    // An empty name counts as no model, so the event shows none.
    if (l.display_model && l.display_model->empty()) l.display_model.reset();
    l.display_effort = r.effort;
    l.comparison_model = std::move(plan.comparison_model);
    l.sink = req.sink;
    // The null check matters: two null sinks would otherwise compare equal.
    l.sink_is_engine_sink = req.state && req.sink && req.sink == req.state->engine_sink;
    l.registry = registry;
    l.db = db;
    l.cancel = req.cancel;
    l.task_slot = req.task;
    // The remote workspace's program is asked whether it can run the turn.
    if (target && l.adapter) {
      auto run_remote = [&](const ProcessCommand& probe) -> std::optional<std::string> {
        auto spec = wsl_transport::remote_command_spec(probe);
        auto output = wsl_transport::run_remote_script(
            *target, wsl_transport::build_launcher_script(spec.program, spec.args, spec.exports, *target));
        // A failed probe answers none rather than ending the run here; the adapter's check decides
        // what that means.
        if (!output) return std::nullopt;
        return std::move(*output);
      };
      if (auto checked = l.adapter->check_remote_turn(l.command.command, run_remote, r.session_id.has_value());
          !checked) {
        // The command was moved into `l`, so it is discarded from there and not from the plan.
        discard_prepared_command(l.command);
        return util::fail(checked.error());
      }
    }
    auto session_id = TRY(target ? start_remote_per_turn_process(std::move(l), *target)
                                 : start_per_turn_process(std::move(l)));
    return SendResult{req.run_id, std::move(session_id)};
  }

  if (remote) {
    // Given up like the per-turn path does: nothing staged or injected stays.
    discard_prepared_command(plan.command);
    return util::fail(fmt::format("引擎 {} 不支持远程工作区(WSL)", req.engine));
  }
  if (plan.adapter) plan.adapter->prepare_session_start(plan.request, plan.command);

  const auto pid = next_synthetic_pid();
  // Taking over the request's cancel flag and task slot keeps the new record tied to the
  // placeholder's handles: a cancel set during preparation is still seen by the session task.
  RunHandles handles;
  handles.run_id = req.run_id;
  if (req.cancel) handles.cancel = req.cancel;
  if (req.task) handles.task = req.task;
  handles.pid = pid;
  registry::insert_live_session(*registry, req.run_id, handles);
  // The same run may now stand under two keys, its run id and its session id. An entry already
  // held under the session id is left alone.
  if (plan.request.session_id) registry::insert_live_session_if_absent(*registry, *plan.request.session_id, handles);

  SessionTaskInputs in;
  in.engine = req.engine;
  in.run_id = req.run_id;
  in.session_id = plan.request.session_id;
  in.command = std::move(plan.command);
  in.program = plan.program;
  // Moves the request away, so the session id had to be copied into `in` above.
  in.request = std::make_shared<const LaunchRequest>(std::move(plan.request));
  // A session run reports to its caller's sink: mission and plugin runs are
  // read on their own events.
  in.sink = req.sink;
  in.registry = registry;
  in.db = db;
  in.cancel = handles.cancel;
  in.pid = pid;
  in.app = req.state.get();
  // Built before `in` is moved into the task on the next line.
  auto answer = SendResult{req.run_id, in.session_id};
  auto task = session_task_for(req.engine)(std::move(in));
  // The task goes into the shared slot, so holders of the registry's handles reach it as well.
  handles.task->replace(std::move(task));
  return answer;
}

}  // namespace engine
