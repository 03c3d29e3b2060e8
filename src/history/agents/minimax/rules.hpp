// What the history reads of MiniMax's sessions.
#pragma once
#include "history/agent_rules.hpp"

namespace history::minimax {

AgentRules rules();

}  // namespace history::minimax
