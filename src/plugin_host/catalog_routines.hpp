// Routines the plugin host runs on its own data: the model entries of the
// plugin model catalog.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/models/catalog.hpp"
#include "util/result.hpp"

namespace plugin_host {

// A model entry with that id; the provider when given and not empty, else the
// part of the id before its first "/", else empty.
engine::models::EngineModel model_entry_from_id(const std::string& id, const std::optional<std::string>& provider);
std::vector<engine::models::EngineModel> catalog_model_entries(const std::vector<std::string>& ids,
                                                       const std::optional<std::string>& provider);

}  // namespace plugin_host
