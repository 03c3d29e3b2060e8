/*
 * Wraps each configured id in a model record, keeping the given order and any repeats.
 */
#include "engine/models/grok_entries.hpp"

namespace engine::models::grok {

std::vector<EngineModel> configured_model_entries(const std::vector<std::string>& ids) {
  std::vector<EngineModel> out;
  out.reserve(ids.size());
  for (auto& id : ids) out.push_back(EngineModel{id, std::nullopt, std::nullopt, "grok", std::nullopt});
  return out;
}

}  // namespace engine::models::grok
