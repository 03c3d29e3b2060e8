// Ordering rules the model sources share, and small helpers other parts of the
// engine call.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/models/catalog.hpp"

namespace engine::models {

// The first entry with exactly `id` moves to the front; no match, no change.
void move_to_front(std::vector<EngineModel>& list, const std::optional<std::string>& id);
// The list's own entry with the default's id moves to the front; without one
// the default record is inserted there. No default, no change.
void with_default_first(std::vector<EngineModel>& list, std::optional<EngineModel> default_model);
// The one-entry list of the default, or the empty list.
std::vector<EngineModel> default_alone(std::optional<EngineModel> default_model);

// The value of `key`, trimmed; none when missing or blank.
std::optional<std::string> env_lookup_trimmed(const std::map<std::string, std::string>& map, std::string_view key);
// The canonical form of the path, or the path as given when that fails.
std::filesystem::path canonical_or_given_path(const std::filesystem::path& path);

}  // namespace engine::models
