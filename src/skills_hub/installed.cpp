// The installed-skills view, its target descriptors and a skill's manifest text.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/beneath.hpp"
#include "platform/file_read.hpp"
#include "skills_hub/fsutil.hpp"
#include "skills_hub/home.hpp"
#include "skills_hub/record_keys.hpp"
#include "skills_hub/registry.hpp"
#include "skills_hub/scan.hpp"
#include "skills_hub/sources.hpp"
#include "skills_hub/target_sync.hpp"
#include "skills_hub/values.hpp"
#include "util/lowercase.hpp"
#include "util/result.hpp"
#include "util/utf8.hpp"

namespace skills_hub::target_sync {

namespace {

using ojson = nlohmann::ordered_json;

// Follows links, so a link whose target is gone reads as absent; managed_view tells that case
// apart with is_symlink. An error also reads as absent.
bool exists_following(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// One row of the target table with its skill folders; `target` points into the static table and is
// not owned.
struct TargetFolders {
  const SyncTarget* target;
  std::vector<fs::path> folders;
};

// Built once per listing, so that every managed entry is compared with the same folders and the
// environment is not read again for each skill.
std::vector<TargetFolders> all_target_folders() {
  std::vector<TargetFolders> out;
  for (const auto& t : targets()) out.push_back({&t, target_skill_dirs(t)});
  return out;
}

// Turns a registry entry into its view by looking at the disk. For each target the state is
// "synced" when the skill is there, "orphan" when only a broken link is there or the registry
// expects a copy that is missing, and "off" otherwise.
ojson managed_view(const ojson& entry, const std::vector<TargetFolders>& table) {
  const std::string directory = core::member_text(entry, "directory");
  std::vector<std::string> expected;
  if (const ojson* listed = core::member(entry, "targets"); listed && listed->is_array())
    for (const auto& id : *listed)
      if (id.is_string()) expected.push_back(id.get<std::string>());
  ojson states = ojson::object();
  ojson synced = ojson::array();
  for (const auto& [target, folders] : table) {
    std::string_view state = "off";
    for (const auto& folder : folders) {
      auto p = fsutil::resolve_in_root(folder, directory);
      if (!p) continue;
      if (exists_following(*p)) {
        // One folder with the skill is enough and ends the search. A broken link only marks the
        // state, so for "agy" a dangling link in the first folder is overruled by a real copy in
        // the second.
        state = "synced";
        break;
      }
      if (fsutil::is_symlink(*p)) state = "orphan";
    }
    // Nothing was found in any folder, yet the registry lists this target: the copy was removed
    // behind the hub's back.
    if (state == "off" && std::find(expected.begin(), expected.end(), target->id) != expected.end()) state = "orphan";
    states[std::string(target->id)] = state;
    if (state == "synced") synced.push_back(target->id);
  }
  ojson view = entry;
  view["managed"] = true;
  // In the view, `targets` holds what was found on disk, not what the registry lists. `view` is a
  // copy, so the registry entry keeps its own list.
  view["targets"] = std::move(synced);
  view["targetStates"] = std::move(states);
  return view;
}

// Builds the row for a skill the registry does not manage, with each target "off" and no paths.
// list_installed_skills then fills in targets, states and paths as it meets the skill in one place
// after another.
ojson unmanaged_entry(const std::string& name, const scan::SkillMeta& meta, const std::string& kind) {
  ojson e = ojson::object();
  e["id"] = "local:" + name;
  e["key"] = "local:" + name;
  e["name"] = meta.name;
  e["description"] = meta.description;
  e["directory"] = name;
  for (const char* key : {"readmeUrl", "repoOwner", "repoName", "repoBranch", "installedAt"}) e[key] = nullptr;
  e["managed"] = false;
  e["sourceKind"] = kind;
  e["readonly"] = kind != "local";
  e["targets"] = ojson::array();
  ojson states = ojson::object();
  for (const auto& t : targets()) states[std::string(t.id)] = "off";
  e["targetStates"] = std::move(states);
  e["targetPaths"] = ojson::object();
  return e;
}

// A place the view scans: a target's skill folder, or a read-only root.
struct Place {
  fs::path folder;
  // Null marks a read-only root, and only then is `kind` filled in.
  const SyncTarget* target = nullptr;
  std::string kind;  // of a read-only root
};

}  // namespace

std::vector<nlohmann::ordered_json> list_target_descriptors() {
  std::vector<ojson> out;
  for (const auto& t : targets()) {
    // Both tests must pass, and only the "codex" id does, so the result has at most one
    // descriptor.
    if (!t.listed || t.id != "codex") continue;
    const auto folders = target_skill_dirs(t);
    // An agent whose root exists but has no skills folder yet counts as available.
    bool available = std::any_of(folders.begin(), folders.end(), [](const fs::path& f) {
      return fsutil::is_dir(f) || fsutil::is_dir(f.parent_path());
    });
    ojson d = ojson::object();
    d["id"] = t.id;
    d["label"] = t.label;
    d["path"] = folders.empty() ? std::string() : util::path_text(folders.front());
    d["readonly"] = false;
    d["available"] = available;
    out.push_back(std::move(d));
  }
  return out;
}

// Merges two sources: registry entries that are not in the trash, and skill folders found by
// scanning. A folder whose name matches a managed directory, ignoring case, is left to the managed
// row, so one skill does not show up twice.
std::vector<nlohmann::ordered_json> list_installed_skills() {
  // Must come before the registry is read, so that the view is built from the state the purge
  // leaves behind.
  lifecycle::purge_expired_trash();
  const auto reg = registry::read_registry();
  const auto table = all_target_folders();

  std::vector<ojson> managed;
  for (const auto& entry : reg.skills)
    if (entry.is_object() && !registry::trashed_at(entry).first) managed.push_back(managed_view(entry, table));
  // Trashed entries were left out above, so a folder of the same name that still lies with an
  // agent is listed as unmanaged.
  const auto managed_dirs = core::directory_set(managed);

  std::vector<Place> places;
  // Order matters: agents' folders come before read-only roots, and the first place holding a
  // skill supplies its name, description and directory spelling.
  for (const auto& [target, folders] : table)
    for (const auto& folder : folders) places.push_back({folder, target, {}});
  for (auto& [root, kind] : readonly_skill_roots()) places.push_back({std::move(root), nullptr, std::move(kind)});

  std::vector<ojson> found;
  // Lower-case name to index in `found`. An index stays valid when the vector grows; a pointer or
  // reference would not.
  std::map<std::string, std::size_t, std::less<>> by_name;
  for (const auto& place : places) {
    auto opened = fsutil::open_skill_place(place.folder);
    if (!opened) continue;
    for (const auto& name : scan_skill_folders(*opened)) {
      if (name.empty()) continue;
      const std::string lower = util::to_lower_full(name);
      if (managed_dirs.contains(lower)) continue;
      const fs::path folder = place.folder / name;
      auto manifest = scan::find_skill_manifest(*opened, name);
      if (!manifest) continue;
      const std::string leaf = fsutil::skill_dir_name(name).value_or(name);
      // A built-in name wins over the place it was found in; otherwise an agent's folder means
      // "local", and a read-only root brings its own kind.
      const std::string kind = is_builtin_skill(leaf) ? std::string("builtin") : place.target ? std::string("local") : place.kind;
      auto it = by_name.find(lower);
      if (it == by_name.end()) {
        // Only the first sighting reads the manifest; one that cannot be read counts as empty
        // text, with the leaf as fallback name.
        const auto meta = scan::read_skill_meta(fsutil::read_text_file(*opened, *manifest).value_or(""), leaf);
        it = by_name.emplace(lower, found.size()).first;
        found.push_back(unmanaged_entry(name, meta, kind));
      }
      ojson& e = found[it->second];
      // A later place changes the kind only with strictly higher priority, so a tie keeps the
      // earlier one. `readonly` must follow the kind each time.
      if (kind_priority(kind) > kind_priority(e["sourceKind"].get_ref<const std::string&>())) {
        e["sourceKind"] = kind;
        e["readonly"] = kind != "local";
      }
      const std::string path = util::path_text(folder);
      auto& paths = e["targetPaths"];
      if (place.target) {
        const std::string id(place.target->id);
        auto& ids = e["targets"];
        // A target with several folders may hold the skill more than once: its id is added once,
        // and the path of the first folder stays.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        e["targetStates"][id] = "synced";
        if (!paths.contains(id)) paths[id] = path;
      } else {
        // The root's path is part of the key, so two roots of the same kind keep separate paths.
        const std::string key = kind + ":" + util::path_text(place.folder);
        if (!paths.contains(key)) paths[key] = path;
      }
    }
  }

  std::vector<ojson> all = std::move(managed);
  for (auto& e : found) all.push_back(std::move(e));
  // Compares bytes, so "Zeta" sorts before "alpha". The sort is stable, which keeps managed rows
  // ahead of unmanaged ones with the same name.
  std::stable_sort(all.begin(), all.end(), [](const ojson& a, const ojson& b) {
    return core::member_text(a, "name") < core::member_text(b, "name");
  });
  return all;
}

// Looks in the managed store first, then in the agents' folders in table order, then in the
// read-only roots. The first folder with a manifest decides: if that manifest cannot be read, the
// error is returned and later folders are not tried.
Result<nlohmann::ordered_json> read_skill_content(std::string_view directory) {
  auto normalized = fsutil::normalize_skill_dir(directory);
  if (!normalized) return fail(HubFailure::coded("invalid_input", "Invalid skill directory"));
  // Each candidate is read inside the folder it was found in, links kept inside.
  struct Candidate {
    platform::beneath::Folder place;
    fs::path directory;
  };
  std::vector<Candidate> candidates;
  // Takes the place already opened, and keeps it only when it did open and the directory resolves
  // inside that root.
  auto add = [&](const fs::path& root, util::Expected<platform::beneath::Folder, int> place) {
    if (place && fsutil::resolve_in_root(root, *normalized)) candidates.push_back({std::move(*place), *normalized});
  };
  add(managed_dir(), platform::beneath::Folder::open(managed_dir()));
  for (const auto& t : targets())
    for (const auto& folder : target_skill_dirs(t)) add(folder, fsutil::open_skill_place(folder));
  for (const auto& [root, kind] : readonly_skill_roots()) add(root, fsutil::open_skill_place(root));

  namespace fr = platform::file_read;
  for (const auto& c : candidates) {
    auto manifest = scan::find_skill_manifest(c.place, c.directory);
    if (!manifest) continue;
    // A system error number is kept when there is one; failures without a number carry only their
    // message.
    auto read_failure = [](const fr::Error& e) {
      return e.error ? HubFailure::from_errno(e.error) : HubFailure::internal(e.message);
    };
    const fs::path shown = c.place.path() / *manifest;
    auto file = c.place.open_regular(*manifest);
    if (!file) return fail(read_failure(file.error()));
    auto bytes = fr::read_up_to(*file, kSkillContentLimit, shown);
    if (!bytes) return fail(read_failure(bytes.error()));
    ojson out = ojson::object();
    out["directory"] = *normalized;
    out["path"] = util::path_text(shown);
    // A read that stops at the limit may cut a multi-byte character in half; the lossy conversion
    // still yields valid UTF-8.
    out["markdown"] = util::lossy_utf8(*bytes);
    // A file of exactly the limit is complete, so only a larger one counts as truncated.
    out["truncated"] = file->size > kSkillContentLimit;
    return out;
  }
  return fail(HubFailure::coded("not_found", "SKILL.md not found for this skill"));
}

}  // namespace skills_hub::target_sync
