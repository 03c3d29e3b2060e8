// Launch preparation: the one step from a send request to the command that
// runs, which knows every engine's settings, provider channel and model rules.
#pragma once
#include <string>
#include <vector>

#include "engine/run/launch.hpp"
#include "engine/run/spawn.hpp"
#include "util/result.hpp"

namespace config { struct Locations; }

namespace engine {

// The whole preparation; the first failure ends it with its text and leaves
// nothing staged behind.
util::Result<LaunchPlan> prepare_launch(const LaunchInputs& inputs);
// The same with the provider configuration, the settings file and the staging
// folders under `where` instead of the application's own.
util::Result<LaunchPlan> prepare_launch(const LaunchInputs& inputs, const config::Locations& where);

// The inputs of launch preparation for a spawn request (the flags true only
// when given as true).
LaunchInputs launch_inputs_for(const SpawnRequest& request, std::vector<std::string> granted_roots, bool remote);

}  // namespace engine
