// The MCP servers a Claude Code start-up record reports, as the MCP inventory
// lists them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/run/record.hpp"

namespace engine::reader {

// The MCP inventory's record (keys in its owner's order).
struct McpRuntimeEntry {
  std::string name;
  std::optional<std::string> status;
  bool builtin = false;
  std::vector<std::string> tool_names;
  std::uint64_t resources_count = 0;
  std::uint64_t templates_count = 0;
};
void to_json(nlohmann::ordered_json& out, const McpRuntimeEntry& entry);
nlohmann::ordered_json mcp_runtime_entries_json(const std::vector<McpRuntimeEntry>& entries);

std::vector<McpRuntimeEntry> mcp_runtime_entries(const std::vector<record::McpServer>& servers,
                                                 const std::vector<std::string>& tool_names);

}  // namespace engine::reader
