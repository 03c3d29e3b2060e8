/*
 * Guards a plugin's key-value rows: each call checks the plugin's access through the state file
 * first and touches the database only when that succeeds.
 */
#include "plugins/kv.hpp"

#include "db/db.hpp"
#include "plugins/access.hpp"

namespace plugins::storage {

util::Result<nlohmann::ordered_json> plugin_storage_get(db::Db& db, const std::filesystem::path& state_path,
                                                        const std::string& id, const std::string& key) {
  TRY(require_storage_permission(state_path, id));
  auto value = TRY(db.plugin_kv_get(id, key));
  // A missing key and a stored JSON null look the same to the caller.
  return value ? std::move(*value) : nlohmann::ordered_json(nullptr);
}

util::Status plugin_storage_set(db::Db& db, const std::filesystem::path& state_path, const std::string& id,
                                const std::string& key, const nlohmann::ordered_json& value) {
  // Checked on every write, so no earlier answer is reused.
  TRY(require_storage_writable(state_path, id));
  return db.plugin_kv_set(id, key, value);
}

util::Status plugin_storage_delete(db::Db& db, const std::filesystem::path& state_path, const std::string& id,
                                   const std::string& key) {
  TRY(require_storage_writable(state_path, id));
  return db.plugin_kv_delete(id, key);
}

}  // namespace plugins::storage
