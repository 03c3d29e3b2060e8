// Where the application keeps its files, and the fixed names shared by subsystems.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>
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
// Kept per thread until the environment changes: valid until this thread's
// next call.
const fs::path& settings_json_path();
fs::path app_db_path();
fs::path codex_home_dir();
// `config.toml` in the private Codex home: the Codex runs' provider set-up, the
// account's saved configuration and the MCP configuration all read this one file.
fs::path codex_config_toml_path();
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

// "~" alone and "~/..." (also "~\...") below the home folder; anything else,
// "~user" included, unchanged. Trimmed first; "Path is empty" for nothing,
// "Cannot determine home directory" when a tilde needs a home there is none of.
// Here rather than with the programs it opens, since settings checks paths with it too.
util::Result<fs::path> expand_tilde(std::string_view text);
util::Result<fs::path> expand_tilde(std::string_view text, const std::optional<fs::path>& home);

// The name of a pet package's folder below app_home_dir()/"pets": 2 to 64 bytes,
// a lower-case ASCII letter or digit, then those or '-'. Here, below both the
// pets and the settings normaliser, which keeps only a pet whose folder passes.
bool is_valid_pet_id(std::string_view id);

}  // namespace paths
