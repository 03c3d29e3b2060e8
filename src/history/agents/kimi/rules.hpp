// What the history reads of Kimi's sessions.
#pragma once
#include "history/agent_rules.hpp"

namespace history::kimi {

AgentRules rules();

}  // namespace history::kimi
