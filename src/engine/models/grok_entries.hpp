// The model entries of the models Grok's config.toml names.
#pragma once
#include <string>
#include <vector>

#include "engine/models/catalog.hpp"

namespace engine::models::grok {

// One entry per id: provider "grok", no name, description or context window.
std::vector<EngineModel> configured_model_entries(const std::vector<std::string>& ids);

}  // namespace engine::models::grok
