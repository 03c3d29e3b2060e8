// One-time merge of the older build's workspace groups into settings.json and
// the workspace rows, guarded by its marker in app.db.
#pragma once
#include <filesystem>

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

}  // namespace settings
