// The Claude Code picker: five fixed entries, each naming what it will run.
#include <array>

#include <fmt/format.h>

#include "engine/models/catalog.hpp"
#include "engine/models/claude.hpp"

namespace engine::models::claude {

namespace {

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
  if (!current && table) current = table->best;
  std::vector<EngineModel> out;
  out.reserve(kRows.size());
  for (auto& row : kRows) {
    EngineModel m;
    m.id = std::string(row.id);
    m.provider = "claude";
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
      if (table)
        if (auto it = table->alias_defaults.find(std::string(row.id)); it != table->alias_defaults.end())
          m.description = model_display_label(*table, it->second);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<EngineModel> alias_model_entries(const ClaudeSettings& settings, const std::optional<ClaudeModelTable>& table) {
  return claude_models_from(settings, table);
}

}  // namespace engine::models::claude
