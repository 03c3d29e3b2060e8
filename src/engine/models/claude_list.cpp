// The Claude Code picker: five fixed entries, each naming what it will run.
#include <array>

#include <fmt/format.h>

#include "engine/models/catalog.hpp"
#include "engine/agents/claude/models.hpp"
#include "engine/models/runner.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/wsl_transport.hpp"
#include "util/utf8.hpp"

namespace engine::models::claude {

namespace {

// For the overridable rows `id` doubles as the key looked up in the settings and in the table's
// alias defaults, and `label` is the name shown when the settings give no model for that alias.
struct Row {
  std::string_view id;
  std::string_view label;
  bool overridable;  // an alias of the settings' alias table
};
constexpr std::array<Row, 5> kRows{{{"default", "Default", false},
                                    {"opus", "Opus", true},
                                    {"fable", "Fable", true},
                                    {"sonnet", "Sonnet", true},
                                    {"haiku", "Haiku", true}}};

}  // namespace

std::vector<EngineModel> claude_models_from(const ClaudeSettings& settings, const std::optional<ClaudeModelTable>& table) {
  auto current = configured_model(settings);
  // A model configured in the settings wins over the table's best one. With neither, `current`
  // stays empty and "default" gets no description.
  if (!current && table) current = table->best;
  std::vector<EngineModel> out;
  out.reserve(kRows.size());
  for (auto& row : kRows) {
    EngineModel m;
    m.id = std::string(row.id);
    m.provider = "claude";
    // A model set for the alias comes before the table: the entry shows that model as its name
    // and, for "opus", "Custom Opus model" as its description. The "default" row skips the lookup
    // and falls to the next branch.
    if (auto custom = row.overridable ? alias_model(settings, row.id) : std::nullopt) {
      m.name = *custom;
      m.description = fmt::format("Custom {} model", row.label);
    } else if (row.id == "default") {
      m.name = "Default";
      if (current)
        m.description = fmt::format("Use the default model (currently {})",
                                    table ? model_display_label(*table, *current) : *current);
    } else {
      m.name = std::string(row.label);
      // Without a table, or without a default for this alias in it, the description stays absent
      // and the entry carries its label alone.
      if (table)
        if (auto it = table->alias_defaults.find(std::string(row.id)); it != table->alias_defaults.end())
          m.description = model_display_label(*table, it->second);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<EngineModel> local_claude_models() {
  // The executable the engine would run, else the first "claude" on the search path.
  auto executable = resolve::find_on_path("claude", engine_program("claude"));
  // With no executable found, the parser is handed an empty path.
  auto table = parse_bundle_model_table(executable ? std::optional<std::filesystem::path>(*executable) : std::nullopt);
  return claude_models_from(load_claude_settings(), table);
}

std::vector<EngineModel> remote_claude_models(std::string_view settings_text, std::string_view local_settings_text) {
  ClaudeSettings settings;
  read_claude_env_model(settings, settings_text);
  read_claude_env_model(settings, local_settings_text);
  // No table exists for a remote host, so only the settings can name the current model, and it
  // appears by its raw id instead of a display label.
  return claude_models_from(settings, std::nullopt);
}

std::vector<EngineModel> remote_claude_models(const wsl_transport::RemoteTarget& target) {
  const auto separator = fmt::format("=PALLIX_SEP_{}=", util::new_uuid());
  // The doubled braces are fmt escapes, so the shell sees `${CLAUDE_CONFIG_DIR:-$HOME/.claude}`. A
  // file that can't be read prints nothing, yet the echo still runs, so the two halves keep their
  // places.
  auto out = wsl_transport::run_remote_script(
      target, fmt::format(R"(d="${{CLAUDE_CONFIG_DIR:-$HOME/.claude}}"; cat "$d/settings.json" 2>/dev/null; echo "{}"; cat "$d/settings.local.json" 2>/dev/null)",
                          separator));
  // A failed script counts as empty output: both texts are empty and the five entries are still
  // listed.
  auto [settings_text, local_text] = split_remote_settings(out ? *out : std::string(), separator);
  return remote_claude_models(settings_text, local_text);
}

std::pair<std::string, std::string> split_remote_settings(std::string_view output, std::string_view separator) {
  // The search isn't tied to line starts, because a settings.json without a final newline puts the
  // separator on its last line.
  const auto at = output.find(separator);
  if (at == std::string_view::npos) return {std::string(output), std::string()};
  return {std::string(output.substr(0, at)), std::string(output.substr(at + separator.size()))};
}

std::vector<EngineModel> alias_model_entries(const ClaudeSettings& settings, const std::optional<ClaudeModelTable>& table) {
  return claude_models_from(settings, table);
}

}  // namespace engine::models::claude
