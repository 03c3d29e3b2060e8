// What the history reads of Codex's sessions.
#pragma once
#include "history/agent_rules.hpp"

namespace history::codex {

AgentRules rules();

}  // namespace history::codex
