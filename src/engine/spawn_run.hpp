// The per-turn spawner: a prepared launch started as a child process, a
// remote turn or a session task.
#pragma once
#include "engine/run/spawn.hpp"
#include "util/result.hpp"

namespace engine {

// Starts the run; answers once its process or session task exists. A failure
// comes before the placeholder was replaced, so the caller can remove it.
util::Result<SendResult> spawn_engine_run(SpawnRequest request);

namespace wsl_transport { struct RemoteTarget; }
// The same in a remote WSL workspace: refuses commands that need this machine's
// files or programs, uploads the launcher script and starts ssh in its place.
util::Result<std::optional<std::string>> start_remote_per_turn_process(PerTurnLaunch launch,
                                                                       const wsl_transport::RemoteTarget& target);

}  // namespace engine
