// What the history reads of Antigravity's sessions.
#pragma once
#include "history/agent_rules.hpp"

namespace history::agy {

AgentRules rules();

}  // namespace history::agy
