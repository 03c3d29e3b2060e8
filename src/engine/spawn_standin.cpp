// Stands in for the spawner until it is built: runs launch preparation as a
// local run, removes what preparation staged, and refuses the run.
#include "engine/spawn.hpp"

namespace engine {

util::Result<SendResult> spawn_engine_run(SpawnRequest request) {
  auto plan = prepare_launch(launch_inputs_for(request, {}, false));
  if (!plan) return util::fail(plan.error());
  discard_prepared_command(plan->command);
  return util::fail("engine runs are not available yet");
}

}  // namespace engine
