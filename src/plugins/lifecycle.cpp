/*
 * Lists, uninstalls, enables and quarantines plugins by changing the state file, the plugin
 * folders and the database together. Uninstalling without deleting data leaves a tombstone, and a
 * later listing uses its age to purge the key-value rows. The calls that take an id validate it
 * before it becomes part of a path, and stop processes only after the state change has succeeded.
 */
#include "plugins/lifecycle.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "db/db.hpp"
#include "plugins/files.hpp"
#include "plugins/manifest.hpp"
#include "plugins/processes.hpp"
#include "plugins/storage.hpp"

namespace plugins {

namespace {

namespace fs = std::filesystem;

bool lifecycle_path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Saturating, so a clock set back or a tombstone from the far past cannot wrap.
std::int64_t tombstone_age(std::int64_t now, std::int64_t at) {
  // The test comes before the subtraction because signed overflow is undefined. With at = -10 and
  // now = INT64_MAX - 5 the true age would be INT64_MAX + 5, so the largest value is returned.
  if (at < 0 && now > INT64_MAX + at) return INT64_MAX;
  if (at > 0 && now < INT64_MIN + at) return 0;
  auto age = now - at;
  return age < 0 ? 0 : age;
}

// The work that needs both locks. Processes are stopped by the caller, after.
util::Status uninstall_locked(db::Db& database, const fs::path& root, const fs::path& state_path,
                              const std::string& id, bool delete_data) {
  auto state_lock = TRY(lock_state(state_path));
  auto state = TRY(read_state(state_path));
  auto folder = root / id;
  // Either a folder or a record is enough, so a half-removed plugin can still be uninstalled.
  if (!lifecycle_path_exists(folder) && !state.plugins.contains(id))
    return util::fail(fmt::format("{}: plugin not installed", id));

  // Declared outside the block so that the documents lock, once taken, is held until the state is
  // saved.
  std::optional<StateLock> documents_lock;
  fs::path data_dir;
  if (delete_data) {
    // These steps run before the first removal, so a failure in them leaves the plugin folder and
    // its data in place.
    auto roots = TRY(storage::storage_roots());
    auto location = TRY(storage::resolve_location(state_path, roots, id));
    documents_lock.emplace(TRY(storage::lock_documents(location.root, id)));
    data_dir = storage::plugin_documents_dir(location.root, id);
    TRY(storage::ensure_no_reparse_points(data_dir));
  }

  TRY(remove_dir_if_exists(folder));
  state.plugins.erase(id);
  state.asset_directories.erase(id);
  if (!delete_data) {
    // The documents entry in the state is kept too; only the key-value rows are put on a timer.
    state.kv_tombstones[id] = now_secs();
  } else {
    // Again: the plugin folder's removal gave time to plant a link.
    TRY(storage::ensure_no_reparse_points(data_dir));
    TRY(remove_dir_if_exists(data_dir));
    state.document_storage.erase(id);
    TRY(database.clear_plugin_kv(id));
    state.kv_tombstones.erase(id);
  }
  // Saved last: if an earlier step fails, the file still has the plugin's record and the uninstall
  // can be run again.
  return save_state(state_path, state);
}

}  // namespace

util::Result<std::vector<PluginInfo>> list_plugins(db::Db& database, const fs::path& root, const fs::path& state_path) {
  auto lock = TRY(lock_state(state_path));
  auto state = TRY(read_state(state_path));
  auto now = now_secs();
  std::vector<std::string> expired;
  // Ids are gathered first because erasing from the map inside this loop would invalidate its
  // iterator. With now = 3,000,000, a tombstone at 400,000 has age 2,600,000 and is purged, while
  // one at 408,000 is exactly 2,592,000 old and stays.
  for (const auto& [id, at] : state.kv_tombstones)
    if (tombstone_age(now, at) > kTombstoneMaxAgeSecs) expired.push_back(id);
  if (!expired.empty()) {
    for (const auto& id : expired) {
      // Rows go before the tombstone is saved away, so after a failure the next listing tries
      // again.
      TRY(database.clear_plugin_kv(id));
      state.kv_tombstones.erase(id);
    }
    TRY(save_state(state_path, state));
  }
  // The map is ordered by std::string's comparison, which is by bytes.
  std::vector<PluginInfo> rows;
  rows.reserve(state.plugins.size());
  for (const auto& [id, record] : state.plugins) rows.push_back(plugin_info(root, id, record));
  return rows;
}

util::Status uninstall_plugin(db::Db& database, const fs::path& root, const fs::path& state_path,
                              const std::string& id, bool delete_data) {
  TRY(manifest::is_valid_id(id));
  TRY(uninstall_locked(database, root, state_path, id, delete_data));
  kill_plugin_processes(id);
  return {};
}

util::Result<PluginInfo> set_plugin_enabled(const fs::path& root, const fs::path& state_path, const std::string& id,
                                            bool enabled) {
  TRY(manifest::is_valid_id(id));
  auto record = TRY(set_record_enabled(state_path, id, enabled));
  // Enabling starts nothing here; only disabling acts on processes.
  if (!enabled) kill_plugin_processes(id);
  return plugin_info(root, id, record);
}

util::Result<PluginInfo> quarantine_plugin(const fs::path& root, const fs::path& state_path, const std::string& id,
                                           const std::string& error) {
  TRY(manifest::is_valid_id(id));
  auto record = TRY(quarantine_record(state_path, id, error));
  kill_plugin_processes(id);
  return plugin_info(root, id, record);
}

}  // namespace plugins
