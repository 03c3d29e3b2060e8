// The records in which the back end describes the models an engine offers, and
// the small per-engine mappings into them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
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

namespace engine::models::claude {
struct ClaudeSettings;
struct ClaudeModelTable;
// The picker's five entries ("default", "opus", "fable", "sonnet", "haiku"),
// each naming the model it will run.
std::vector<EngineModel> claude_models_from(const ClaudeSettings& settings, const std::optional<ClaudeModelTable>& table);
// The same list under the name the model records use.
std::vector<EngineModel> alias_model_entries(const ClaudeSettings& settings, const std::optional<ClaudeModelTable>& table);
}  // namespace engine::models::claude
