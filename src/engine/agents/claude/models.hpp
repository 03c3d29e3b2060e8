// What Claude Code will really run: the models configured in Claude's own
// settings files, and the alias table scanned out of the installed program.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace engine::models::claude {

// Also the "environment record" of a run: texts carrying an "env" object.
struct ClaudeSettings {
  std::optional<std::string> env_model;                // env.ANTHROPIC_MODEL
  std::optional<std::string> model;                    // top-level "model"
  std::map<std::string, std::string> alias_models;     // "opus" -> id, ...
  std::map<std::string, std::string> cloud_switches;   // CLAUDE_CODE_USE_* -> value
};

// Merges one JSON text; later texts override earlier values field by field.
// Text that does not parse changes nothing.
void read_claude_env_model(ClaudeSettings& settings, std::string_view json_text);
// CLAUDE_CONFIG_DIR when set and not empty, else ~/.claude.
std::filesystem::path claude_config_dir();
// settings.json then settings.local.json of the configuration folder.
ClaudeSettings load_claude_settings();
ClaudeSettings load_claude_settings(const std::filesystem::path& config_dir);

struct ClaudeModelTable {
  std::optional<std::string> best;
  std::map<std::string, std::string> alias_defaults;
  std::map<std::pair<std::string, std::string>, std::string> per_provider;  // (alias, provider)
  std::map<std::string, std::string> display_names;
};

// Scans the executable; one process-wide slot caches the last result by the
// file's size and modification time. None without a path or an alias table.
std::optional<ClaudeModelTable> parse_bundle_model_table(const std::optional<std::filesystem::path>& executable);
// The same scan over bytes in memory, without the cache.
std::optional<ClaudeModelTable> scan_model_table(std::string_view bytes);
// How many times the executable scan read a file (the cache's effect).
unsigned bundle_scan_reads();

std::optional<std::string> alias_model(const ClaudeSettings& settings, std::string_view alias);
// The environment model, else the settings model, through the alias map, with
// a "[1m]" suffix carried over.
std::optional<std::string> configured_model(const ClaudeSettings& settings);
// The run model's names for the two operations above.
std::optional<std::string> with_context_suffix(const ClaudeSettings& record);
std::optional<std::string> lookup_alias(const ClaudeSettings& record, std::string_view name);
// The model id Claude Code is started with for a model text or alias.
std::string resolve_model_alias(std::string_view model);
std::string resolve_model_alias(const ClaudeSettings& settings, std::string_view model);

}  // namespace engine::models::claude

namespace engine::models {
// "Display · id" when the table knows the id's name, else the id ("[1m]" dropped).
std::string model_display_label(const claude::ClaudeModelTable& table, std::string_view id);
}  // namespace engine::models
