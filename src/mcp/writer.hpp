// Switching one MCP entry on or off in its agent's own file, in the form that
// agent reads, under the content-version check and one process-wide lock.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mcp/error.hpp"
#include "mcp/sources/read.hpp"

namespace mcp {

Result<McpConfigEntry> set_enabled(const std::string& entry_id, bool enabled, const std::optional<std::string>& version,
                                   const std::optional<std::string>& workspace);
Result<std::string> require_workspace(const std::optional<std::string>& workspace);
Status set_codex_enabled(const std::filesystem::path& path, const std::string& name, bool enabled,
                         const std::optional<std::string>& version);
Result<std::vector<std::string>> json_string_list(const ojson& object, std::string_view key);
void set_json_string_list(ojson& object, std::string_view key, const std::vector<std::string>& items);
Result<McpConfigEntry> reread_entry(const std::filesystem::path& path, std::string_view source,
                                    const std::string& name, const std::optional<std::string>& workspace);

}  // namespace mcp
