// One-time merge of the older build's workspace groups into settings.json and
// the workspace rows, guarded by its marker in app.db.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>

#include "util/result.hpp"

namespace db { class Db; }

namespace settings {

struct LegacyGroupsFiles {
  std::filesystem::path settings_json;           // the current settings file
  std::filesystem::path legacy_settings_json;    // the older build's settings
  std::filesystem::path legacy_workspaces_json;  // the older build's workspace list
};

// The files of the application home and the older data folder.
LegacyGroupsFiles default_legacy_groups_files();

util::Status import_legacy_workspace_groups(db::Db& db);
util::Status import_legacy_workspace_groups(db::Db& db, const LegacyGroupsFiles& files);

// The settings write lock this import holds while it rewrites the file. Until
// the settings store installs its own lock here, a lock private to the import is used.
using SettingsWriteLock = std::function<std::unique_lock<std::mutex>()>;
void set_settings_write_lock(SettingsWriteLock lock);

}  // namespace settings
