// Where the application keeps its files, and the fixed names shared by subsystems.
#pragma once
#include <filesystem>
#include <optional>
#include <system_error>

#include "util/result.hpp"

namespace paths {

namespace fs = std::filesystem;

fs::path home_dir();
std::optional<fs::path> portable_app_home();
// The override that `portable-data.json` in `exe_dir` names for a user whose
// home folder is `home`; what portable_app_home decides, with both folders given.
std::optional<fs::path> portable_app_home_in(const fs::path& exe_dir, const fs::path& home);
fs::path app_home_dir();
std::error_code ensure_app_home();
// The running program's own file; the failure is the system's error text.
util::Result<fs::path> executable_path();
util::Result<fs::path> executable_dir();
// Files shipped beside the program: `resources` in the executable's folder when
// it exists, else `share/orvane-desk` under the install prefix.
fs::path resource_dir();

fs::path config_json_path();
fs::path settings_json_path();
fs::path app_db_path();
fs::path codex_home_dir();
// The skills hub's folder: PALLIX_SKILLS_HUB_HOME when set and not empty (taken
// as written), else `skills-hub` in the application home. The links the hub
// places in agents' skill folders lead into its `managed` folder.
fs::path skills_hub_home_dir();
// Pasted and imported images (emptied at every start); never created here.
fs::path pasted_images_dir();

fs::path pallix_dot_dir();
fs::path legacy_agents_json_path();
fs::path legacy_identifier_dir();
fs::path legacy_settings_json_path();
fs::path legacy_workspaces_json_path();
fs::path codex_prompts_dir();

// The roaming application-data folder: XDG_CONFIG_HOME, else ~/.config.
fs::path roaming_data_dir();

}  // namespace paths
