// One entry of the model list an ACP session reports.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace engine::acp {

struct AcpSessionModel {
  std::string id;  // trimmed, never empty
  std::optional<std::string> name;
  bool current = false;
};

// One object of a session's `availableModels`; none when it has no usable id.
std::optional<AcpSessionModel> session_model_from_json(const nlohmann::json& entry,
                                                       const std::optional<std::string>& current_id);

}  // namespace engine::acp
