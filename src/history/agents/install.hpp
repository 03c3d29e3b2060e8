// The history's rules of each agent: the one place that knows every agent's own.
#pragma once

namespace history {

// Registers every agent's history rules (once; later calls do nothing). Set-up
// calls it before any session is read.
void install_agents();

}  // namespace history
