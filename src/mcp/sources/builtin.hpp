// The five built-in sources of Claude Code and Codex: Claude's user file with
// its per-project records, the project's .mcp.json with the private settings
// lists beside it, and Codex's config.toml files.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/error.hpp"
#include "mcp/sources/read.hpp"

namespace mcp {

std::filesystem::path claude_user_file();
std::filesystem::path codex_user_file();
std::filesystem::path codex_project_file(const std::string& workspace);
std::filesystem::path claude_project_file(const std::string& workspace);
std::filesystem::path claude_settings_local_file(const std::string& workspace);

struct SettingsLists {
  ojson enabled = nullptr;   // enabledMcpjsonServers
  ojson disabled = nullptr;  // disabledMcpjsonServers
  ojson enable_all = false;  // enableAllProjectMcpServers
};

McpConfigSection read_builtin_sources(const std::optional<std::string>& workspace);
std::vector<McpSourceInfo> builtin_source_infos(std::string_view engine, const std::optional<std::string>& workspace);
McpSourceInfo source_info(std::string_view source, const std::filesystem::path& path);
Result<std::vector<McpConfigEntry>> read_claude_user_file(const std::filesystem::path& path,
                                                          const std::optional<std::string>& workspace);
// The .mcp.json entries with the workspace's settings lists and project record.
Result<std::vector<McpConfigEntry>> read_claude_project(const std::string& workspace);
Result<SettingsLists> read_settings_local_lists(const std::filesystem::path& path);
Result<std::vector<McpConfigEntry>> read_codex_toml(const std::filesystem::path& path, std::string_view source);
Result<std::vector<McpConfigEntry>> json_map_entries(const ojson* map, const std::filesystem::path& path,
                                                     std::string_view source, const std::string& version,
                                                     const SettingsLists* lists,
                                                     const std::vector<std::string>& disabled_names,
                                                     bool workspace_given);
// The workspace's member of `projects`: by its text, else by its canonical path's text.
const ojson* find_project_entry(const ojson& projects, const std::string& workspace);
// The key under which find_project_entry found the record.
std::optional<std::string> find_project_key(const ojson& projects, const std::string& workspace);
std::vector<std::string> string_items(const ojson* value);

}  // namespace mcp
