// Routines the plugin host runs on its own data: the segments of a plugin
// asset request's path, the permission names of the built-in permission
// specification, and the model entries of the plugin model catalog.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/models/catalog.hpp"
#include "util/result.hpp"

namespace plugin_host {

// Every segment of the relative path (split at "/"), strictly percent-decoded;
// fails on a bad escape, bytes that are not UTF-8, a decoded "/" or "\", and
// "." or "..". Empty segments pass.
util::Result<std::vector<std::string>> decode_asset_path_segments(std::string_view relative_path);

// Inserts every entry of `knownPermissions`; the permission catalogue is part of the
// program, so an entry that is not a string stops it.
void collect_known_permissions(const nlohmann::json& known_permissions, std::set<std::string>& into);

// A model entry with that id; the provider when given and not empty, else the
// part of the id before its first "/", else empty.
engine::models::EngineModel model_entry_from_id(const std::string& id, const std::optional<std::string>& provider);
std::vector<engine::models::EngineModel> catalog_model_entries(const std::vector<std::string>& ids,
                                                       const std::optional<std::string>& provider);

}  // namespace plugin_host
