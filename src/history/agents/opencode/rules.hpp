// What the history reads of OpenCode's sessions.
#pragma once
#include <cstddef>
#include <vector>

#include "history/agent_rules.hpp"

namespace history::opencode {

AgentRules rules();

// At most this many ids a query when the prune looks sessions up.
inline constexpr std::size_t prune_chunk = 200;
// The id counts of the last prune's queries, in order (for tests).
std::vector<std::size_t> last_prune_chunks();

}  // namespace history::opencode
