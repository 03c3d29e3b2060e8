// Where a skill found on disk comes from: the application's own built-in
// skill, an engine's system skills or a plugin's skills are read-only for the
// hub; anything else in an agent's skill folder is "local".
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::beneath { class Folder; }

namespace skills_hub::target_sync {

inline constexpr std::string_view kBuiltinSkillName = "pallix-plugin-creator";

// (folder, kind) in lookup order: the private Codex home's system skills,
// DeepSeek's system skills, then the plugin skill folders under the Codex home.
std::vector<std::pair<std::filesystem::path, std::string>> readonly_skill_roots();
bool is_builtin_skill(std::string_view folder_name);
// "builtin", "system" or "plugin" for a read-only skill folder name; none for a local one.
std::optional<std::string> readonly_kind(std::string_view directory);
// builtin 4, system 3, plugin 2, anything else 1.
int kind_priority(std::string_view kind);
// The skill folders up to three levels below the root ("/"-joined, sorted
// depth-first); hidden folders skipped, links taken but never entered, and
// taken only while they stay inside the root (or lead into the hub's store).
// A root that is itself a link out of the folder above it holds none.
std::vector<std::string> scan_skill_folders(const std::filesystem::path& root);
// The same in a place opened already.
std::vector<std::string> scan_skill_folders(const platform::beneath::Folder& place);

}  // namespace skills_hub::target_sync
