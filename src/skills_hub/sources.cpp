/*
 * Finds the skill folders in a place on disk and tells read-only skills from local ones. Both rest
 * on the manifest lookup: scan_folder walks an opened place and records the paths that hold a
 * manifest, while readonly_kind goes through the read-only roots until one has a manifest under
 * the given name. The list of roots is built anew for each question and not kept here.
 */
#include "skills_hub/sources.hpp"

#include <sys/stat.h>


#include "core/paths.hpp"
#include "platform/beneath.hpp"
#include "skills_hub/fsutil.hpp"
#include "skills_hub/home.hpp"
#include "skills_hub/scan.hpp"
#include "slash_commands/listing.hpp"

namespace skills_hub::target_sync {

namespace {

// Depth 0 is the listing of the root itself, so a/b/c is still tested for a manifest and a/b/c/d
// is not.
constexpr int kScanMaxDepth = 2;

void scan_folder(const platform::beneath::Folder& place, const fs::path& folder, const std::string& prefix, int depth,
                 std::vector<std::string>& out) {
  auto entries = place.list(folder);
  if (!entries) return;
  for (const auto& [name, st] : *entries) {
    if (name.empty() || name.front() == '.') continue;
    const fs::path p = folder.empty() ? fs::path(name) : folder / name;
    const bool link = S_ISLNK(st.st_mode);
    if (!link && !S_ISDIR(st.st_mode)) continue;
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // A link that leads out of the place holds no manifest of it.
    if (scan::find_skill_manifest(place, p)) {
      // A folder with a manifest is taken whole: skills nested inside it are not listed.
      out.push_back(std::move(rel));
    } else if (!link && depth < kScanMaxDepth) {
      // Links are not entered, so a link back to a parent folder cannot make the walk loop.
      scan_folder(place, p, rel, depth + 1, out);
    }
  }
}

}  // namespace

std::vector<std::pair<fs::path, std::string>> readonly_skill_roots() {
  std::vector<std::pair<fs::path, std::string>> roots;
  const fs::path codex_home = paths::codex_home_dir();
  if (auto system = codex_home / "skills" / ".system"; fsutil::is_dir(system)) roots.emplace_back(system, "system");
  if (auto dsh = find_target("dsh"))
    for (auto& dir : target_skill_dirs(*dsh))
      if (auto system = dir / ".system"; fsutil::is_dir(system)) roots.emplace_back(system, "system");
  for (auto& dir : slash_commands::find_plugin_skill_dirs(codex_home)) roots.emplace_back(std::move(dir), "plugin");
  return roots;
}

bool is_builtin_skill(std::string_view folder_name) { return folder_name == kBuiltinSkillName; }

std::optional<std::string> readonly_kind(std::string_view directory) {
  auto name = fsutil::skill_dir_name(directory);
  if (!name) return std::nullopt;
  // The built-in skill is known by its name alone, before the disk is asked.
  if (is_builtin_skill(*name)) return std::string("builtin");
  // The first root with a manifest decides, so a name that is both a system and a plugin skill
  // answers "system".
  for (auto& [root, kind] : readonly_skill_roots())
    if (auto place = fsutil::open_skill_place(root); place && scan::find_skill_manifest(*place, *name)) return kind;
  return std::nullopt;
}

int kind_priority(std::string_view kind) {
  if (kind == "builtin") return 4;
  if (kind == "system") return 3;
  if (kind == "plugin") return 2;
  return 1;
}

std::vector<std::string> scan_skill_folders(const fs::path& root) {
  auto place = fsutil::open_skill_place(root);
  if (!place) return {};
  return scan_skill_folders(*place);
}

std::vector<std::string> scan_skill_folders(const platform::beneath::Folder& place) {
  std::vector<std::string> out;
  scan_folder(place, {}, "", 0, out);
  return out;
}

}  // namespace skills_hub::target_sync
