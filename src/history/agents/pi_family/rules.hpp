// What the history reads of the pi family's sessions (pi and omp).
#pragma once
#include <string_view>

#include "history/agent_rules.hpp"

namespace history::pi_family {

// The rules of the family member `id`.
AgentRules rules(std::string_view id);

}  // namespace history::pi_family
