// What the history reads of DSH's sessions.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "history/agent_rules.hpp"

namespace history::dsh {

AgentRules rules();

// 0 for "session.jsonl.zstd", N for "session.vN.jsonl.zstd" (N without a
// leading 0, within 32 bits); nothing for any other name.
std::optional<std::uint32_t> session_file_version(std::string_view name);

}  // namespace history::dsh
