// The MCP inventory: the Codex engine's configured servers with the state of
// every source file, read afresh on each call.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/error.hpp"
#include "mcp/sources/read.hpp"

namespace engine { struct EngineInfo; }

namespace mcp {

inline constexpr std::string_view MCP_ENGINE_IDS[] = {"claude", "kimi", "grok", "codex",    "pi",       "omp",
                                                       "dsh",    "agy",  "opencode", "qoder", "qoder-cn", "minimax"};

ojson engine_inventory(std::string_view engine, const McpConfigSection& section,
                       const std::vector<engine::EngineInfo>& detected, const std::optional<std::string>& workspace);
// The whole command after the workspace check (blocking: detection and file reads).
Result<ojson> mcp_inventory(const std::optional<std::string>& workspace);

}  // namespace mcp
