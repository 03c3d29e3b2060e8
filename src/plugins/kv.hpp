// A plugin's own key-value store in app.db: reading needs the `storage`
// permission, changing also an enabled, unquarantined plugin.
#pragma once
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace db { class Db; }

namespace plugins::storage {

// The stored value, or null when there is none.
util::Result<nlohmann::ordered_json> plugin_storage_get(db::Db& db, const std::filesystem::path& state_path,
                                                        const std::string& id, const std::string& key);
util::Status plugin_storage_set(db::Db& db, const std::filesystem::path& state_path, const std::string& id,
                                const std::string& key, const nlohmann::ordered_json& value);
util::Status plugin_storage_delete(db::Db& db, const std::filesystem::path& state_path, const std::string& id,
                                   const std::string& key);

}  // namespace plugins::storage
