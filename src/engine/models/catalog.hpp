// The records in which the back end describes the models an engine offers, and
// the small per-engine mappings into them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace engine::acp { struct AcpSessionModel; }

namespace engine::models {

struct EngineModel {
  std::string id;
  std::optional<std::string> name;         // written as null when absent
  std::optional<std::string> description;  // left out when absent
  std::string provider;
  std::optional<std::uint64_t> context_window;  // written as null when absent
};
void to_json(nlohmann::ordered_json& out, const EngineModel& model);

struct EngineCatalog {
  std::vector<EngineModel> models;
  bool authoritative = true;
  bool remote = false;
};
void to_json(nlohmann::ordered_json& out, const EngineCatalog& catalog);

// The text before the first "/" of a model id, or `fallback` when it has none.
std::string provider_of(const std::string& id, const std::string& fallback);

}  // namespace engine::models

namespace engine::models::opencode {
// The fixed OpenCode list, from its (id, display name) pairs.
std::vector<EngineModel> fallback_model_entries(const std::vector<std::pair<std::string, std::string>>& pairs);
}  // namespace engine::models::opencode

namespace engine::models::minimax {
std::vector<EngineModel> session_model_entries(std::vector<acp::AcpSessionModel> models);
}  // namespace engine::models::minimax

namespace engine::wsl_transport { struct RemoteTarget; }

namespace engine::models::claude {
// The local catalog: the settings files and the table scanned out of the executable.
std::vector<EngineModel> local_claude_models();
// The remote catalog from the two settings texts, without a table.
std::vector<EngineModel> remote_claude_models(std::string_view settings_text, std::string_view local_settings_text);
// Both files read by one script, split at a fresh separator.
std::vector<EngineModel> remote_claude_models(const wsl_transport::RemoteTarget& target);
// The script's output before the first separator (settings.json) and after it
// (settings.local.json); without one, all of it is settings.json.
std::pair<std::string, std::string> split_remote_settings(std::string_view output, std::string_view separator);
struct ClaudeSettings;
struct ClaudeModelTable;
// The picker's five entries ("default", "opus", "fable", "sonnet", "haiku"),
// each naming the model it will run.
std::vector<EngineModel> claude_models_from(const ClaudeSettings& settings, const std::optional<ClaudeModelTable>& table);
// The same list under the name the model records use.
std::vector<EngineModel> alias_model_entries(const ClaudeSettings& settings, const std::optional<ClaudeModelTable>& table);
}  // namespace engine::models::claude
