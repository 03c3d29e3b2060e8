// What the history reads of Grok's sessions.
#pragma once
#include "history/agent_rules.hpp"

namespace history::grok {

AgentRules rules();

}  // namespace history::grok
