/*
 * Carries out the actions that change skills: install, import, choosing targets, uninstall,
 * restore and deletion of local copies. Each action checks its input, runs its changes inside
 * locked_action, and leaves a record that is logged once the hub lock is free. Three places must
 * stay in step: the managed store, the registry, and the agents' folders. The hashes and origins
 * the registry held before a change tell the sync code which agent copies belong to the hub, so
 * they are gathered before entries are replaced.
 */
#include "skills_hub/lifecycle.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/beneath.hpp"
#include "skills_hub/discover.hpp"
#include "skills_hub/fsutil.hpp"
#include "skills_hub/home.hpp"
#include "skills_hub/http.hpp"
#include "skills_hub/registry.hpp"
#include "skills_hub/repos.hpp"
#include "skills_hub/scan.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/sources.hpp"
#include "skills_hub/target_sync.hpp"
#include "skills_hub/values.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace skills_hub::scan {

// Condenses the files of a repository folder into one hash over sorted "path:sha" lines, such as
// "pdf/SKILL.md:1f" and "pdf/a.txt:2c". Sorting makes it independent of the tree's order, while an
// added, removed, renamed or changed file alters it.
std::optional<std::string> source_signature(const std::vector<nlohmann::ordered_json>& tree, std::string_view folder) {
  std::vector<std::string> lines;
  for (const auto* blob : discover::blobs_under(tree, folder)) {
    const std::string sha = core::member_text(*blob, "sha");
    const nlohmann::ordered_json* sha_value = core::member(*blob, "sha");
    // Entries without a text sha cannot show a change and are left out. When none remain there is
    // no signature, and install_skill omits the field.
    if (!sha_value || !sha_value->is_string() || sha.empty()) continue;
    lines.push_back(core::member_text(*blob, "path") + ":" + sha);
  }
  if (lines.empty()) return std::nullopt;
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator is part of what is hashed; another one would make signatures differ from those
    // already stored in registries.
    if (i) joined += '\n';
    joined += lines[i];
  }
  return util::sha256_hex(joined);
}

}  // namespace skills_hub::scan

namespace skills_hub::lifecycle {

namespace {

using ojson = nlohmann::ordered_json;

// Zero means no forced failure; any other value is an errno that swap_into_managed reports in
// place of its second rename.
std::atomic<int> g_swap_failure{0};

HubFailure coded_failure(const char* code, std::string message) { return HubFailure::coded(code, std::move(message)); }

// Includes rows that are not `listed`, so removals reach those folders as well.
std::vector<std::string> all_target_ids() {
  std::vector<std::string> ids;
  for (const auto& t : target_sync::targets()) ids.emplace_back(t.id);
  return ids;
}

// Letter case is ignored, because two spellings can name one folder on file systems that fold
// case.
bool same_directory(const ojson& entry, std::string_view directory) {
  return core::eq_ignore_case(core::member_text(entry, "directory"), directory);
}

// The hashes the registry held for the directory before the action: what the
// hub itself placed there, so only those are replaced or taken away.
target_sync::Ownership ownership_before(const std::vector<ojson>& skills, std::string_view directory) {
  target_sync::Ownership owned;
  for (const auto& entry : skills)
    if (same_directory(entry, directory)) {
      const ojson* hash = core::member(entry, "contentHash");
      if (hash && hash->is_string() && !hash->get_ref<const std::string&>().empty())
        owned.own_hashes.push_back(hash->get<std::string>());
      // import_local_skill stores this path: it is the agent folder the managed copy was made
      // from.
      const ojson* origin = core::member(entry, "sourcePath");
      if (origin && origin->is_string() && !origin->get_ref<const std::string&>().empty())
        owned.origins.emplace_back(origin->get<std::string>());
    }
  return owned;
}

ojson string_array(std::span<const std::string> ids) {
  ojson out = ojson::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

// Text elements of an array value, the rest skipped; none for a non-array.
std::vector<std::string> text_elements(const ojson* value) {
  std::vector<std::string> out;
  if (value && value->is_array())
    for (const auto& v : *value)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// A missing name becomes null, so the activity record has the key either way.
ojson name_of(const ojson& entry) {
  const ojson* name = core::member(entry, "name");
  return name ? *name : ojson(nullptr);
}

// The part common to most activity records; callers add `targets` and other fields before it is
// logged.
ojson activity(const char* action, const ojson& entry, std::string_view directory) {
  ojson record = ojson::object();
  record["action"] = action;
  record["name"] = name_of(entry);
  record["directory"] = directory;
  return record;
}

// Works on a copy, so the flag appears in the answer and is not written to the registry.
ojson with_managed(ojson entry) {
  entry["managed"] = true;
  return entry;
}

ojson skill_answer(const ojson& entry, std::vector<ojson> rows) {
  ojson out = ojson::object();
  out["ok"] = true;
  out["skill"] = with_managed(entry);
  out["targetResults"] = ojson(std::move(rows));
  return out;
}

// Every target of the table: placed where listed, else taken out.
std::vector<ojson> apply_targets(std::string_view directory, std::span<const std::string> targets,
                                 const target_sync::Ownership& owned) {
  std::vector<ojson> rows;
  for (const auto& t : target_sync::targets()) {
    const std::string id(t.id);
    const std::span<const std::string> one(&id, 1);
    if (std::find(targets.begin(), targets.end(), id) != targets.end()) {
      // Each target is handled by a call of its own, which keeps the rows in table order. front()
      // relies on sync_to_targets giving a row for the single id passed.
      auto placed = target_sync::sync_to_targets(directory, one, owned);
      rows.push_back(std::move(placed.rows.front()));
    } else {
      for (auto& row : target_sync::remove_from_targets(directory, one, target_sync::Removal::OwnOnly, owned))
        rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Looks at the path itself without following links. A dangling link counts as existing, so the
// swap and the trash deal with it instead of overlooking it.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A plain rename works only within one file system; the staging, aside and trash folders used with
// it all lie under the hub's home.
Status rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(HubFailure::from_errno(errno));
  return {};
}

// The new copy takes the old one's place; the old one is kept aside until the
// new one is in, and put back when it cannot be.
Status swap_into_managed(const fs::path& staging, const fs::path& managed, const std::string& aside_name) {
  std::error_code ec;
  fs::create_directories(managed.parent_path(), ec);
  if (ec) return fail(HubFailure::from_error(ec));
  std::optional<fs::path> aside;
  if (path_exists(managed)) {
    aside = tmp_dir() / aside_name;
    // A leftover under this name would block the rename, since a folder cannot be renamed onto one
    // that is not empty.
    fsutil::remove_path(*aside);
    TRY(rename_path(managed, *aside));
  }
  Status moved = g_swap_failure.load() ? Status(fail(HubFailure::from_errno(g_swap_failure.load())))
                                       : rename_path(staging, managed);
  if (!moved) {
    // The result of putting the old copy back is ignored, so the caller gets the error that
    // stopped the swap.
    if (aside) (void)rename_path(*aside, managed);
    return moved;
  }
  // Only now, with the new copy in place, is the old one given up.
  if (aside) fsutil::remove_path(*aside);
  return {};
}

// "Skill directory "x" is already managed by o/r" when an entry of the
// directory comes from another repository.
Status check_repo_conflict(const std::vector<ojson>& skills, const std::string& dir_name, const std::string& key) {
  // Trashed entries are checked too, so a directory in the trash stays reserved for its repository
  // while its entry remains in the registry.
  for (const auto& entry : skills) {
    if (!same_directory(entry, dir_name)) continue;
    const std::string owner = core::member_text(entry, "repoOwner"), name = core::member_text(entry, "repoName");
    if (repos::repo_key(owner, name) != key)
      return fail(coded_failure("conflict", fmt::format("Skill directory \"{}\" is already managed by {}/{}", dir_name,
                                                        owner, name)));
  }
  return {};
}

// Compares the managed folder's present hash with the one recorded at install or import. There is
// nothing to protect, and the check passes, when `force` is set, the folder is absent, no entry
// names it, or the entry holds no text hash.
Status check_local_changes(const std::vector<ojson>& skills, const std::string& dir_name, const fs::path& managed,
                           bool force) {
  if (force || !path_exists(managed)) return {};
  auto first = std::find_if(skills.begin(), skills.end(), [&](const ojson& e) { return same_directory(e, dir_name); });
  if (first == skills.end()) return {};
  const ojson* hash = core::member(*first, "contentHash");
  if (hash && hash->is_string() && fsutil::content_hash(managed) != hash->get_ref<const std::string&>())
    return fail(coded_failure("conflict", "The managed copy has local changes; reinstalling would overwrite them"));
  return {};
}

// A directory of an agent's folder by the local rule; the read-only sources
// refused with `before` {kind} `after`.
Result<std::string> local_directory(std::string_view text, std::string_view before, std::string_view after) {
  // Shared by import and deletion, which differ only in the words placed around the kind.
  auto normalized = fsutil::normalize_skill_dir(text);
  if (!normalized) return fail(HubFailure::internal("Invalid skill directory"));
  if (auto kind = target_sync::readonly_kind(*normalized))
    return fail(coded_failure("readonly", fmt::format("{}{}{}", before, *kind, after)));
  return *normalized;
}

// The manifest of the managed copy (none or unreadable reads as empty).
scan::SkillMeta managed_meta(const fs::path& managed, std::string_view fallback_name) {
  std::string text;
  if (auto manifest = scan::find_skill_manifest(managed)) text = fsutil::read_text_file(*manifest).value_or("");
  return scan::read_skill_meta(text, fallback_name);
}

// Fetches the blobs one after another into `staging`. The first failure ends the run and leaves
// the files written so far; the caller removes the folder.
Status download_files(const http::Client& client, const std::vector<const ojson*>& blobs, const std::string& folder,
                      const fs::path& staging, const std::string& owner, const std::string& repo,
                      const std::string& branch) {
  for (const auto* blob : blobs) {
    const std::string path = core::member_text(*blob, "path");
    std::string rel;
    // The blob may be the chosen path itself, in which case only its last component is kept.
    if (path == folder) {
      auto slash = path.rfind('/');
      rel = slash == std::string::npos ? path : path.substr(slash + 1);
    } else {
      // Cuts off the folder and its slash: with "skills/pdf" (10 characters),
      // "skills/pdf/ref/a.md" is cut at 11 and gives "ref/a.md". An empty folder is the repository
      // root, where there is no slash to skip.
      rel = folder.empty() ? path : path.substr(folder.size() + 1);
    }
    auto normalized = fsutil::normalize_rel_path(rel);
    // A path that cannot be normalized is left out, and the remaining files are still fetched.
    if (!normalized) continue;
    const fs::path place = staging / *normalized;
    std::error_code ec;
    fs::create_directories(place.parent_path(), ec);
    if (ec) return fail(HubFailure::from_error(ec));
    // The address uses the path as the repository spells it, not the normalized one used on disk.
    auto bytes = TRY(http::get_bytes(client, core::github_raw_url(owner, repo, branch, path)));
    TRY(fsutil::write_file_atomic(place, bytes));
  }
  return {};
}

// A managed entry of the same directory in another letter case has its own
// folder here: it leaves the agents' folders and the store with its entry.
void remove_case_variants(const std::vector<ojson>& skills, const std::string& dir_name, const fs::path& managed) {
  const auto ids = all_target_ids();
  for (const auto& entry : skills) {
    const std::string other = core::member_text(entry, "directory");
    // The exact spelling is skipped because its folder already holds the new copy. For a new
    // "pdf", an entry "PDF" goes on to the test below.
    if (other == dir_name || !same_directory(entry, dir_name)) continue;
    auto other_managed = fsutil::managed_skill_path(other);
    if (!other_managed) continue;
    std::error_code ec;
    if (fs::equivalent(*other_managed, managed, ec)) continue;  // one folder where names fold case
    (void)target_sync::remove_from_targets(other, ids, target_sync::Removal::OwnOnly, ownership_before(skills, other));
    fsutil::remove_path(*other_managed);
  }
}

// The caller must hold the hub lock: set_skill_targets gets it through locked_action, and
// import_local_skill calls this from inside its own locked part.
Result<ojson> set_targets_locked(std::string_view id, std::span<const std::string> targets, ojson& record) {
  auto reg = TRY(registry::read_registry_for_update());
  auto index = target_sync::find_entry_index(reg.skills, id);
  if (!index) return fail(HubFailure::internal("Managed skill not found"));
  // Refuses unknown ids before the entry is touched, so a bad request changes neither the registry
  // nor a folder.
  TRY(target_sync::validate_targets(targets));
  ojson& entry = reg.skills[*index];
  const std::string directory = core::member_text(entry, "directory");
  // Both hashes and origins are taken from the registry as it was read, for use after the entry
  // has been written.
  const auto owned = ownership_before(reg.skills, directory);
  entry["targets"] = string_array(targets);
  // The entry first: when it cannot be written (a full disk), no agent's
  // folder has changed yet.
  TRY(registry::write_registry(reg.repos, reg.skills));
  auto rows = apply_targets(directory, targets, owned);
  record = activity("set_targets", entry, directory);
  record["targets"] = string_array(targets);
  return skill_answer(entry, std::move(rows));
}

// The locked part of an action, then its activity record once the lock is
// released (the log takes the same lock).
template <class Body>
Result<ojson> locked_action(Body&& body) {
  // Stays null until the body fills it in.
  ojson record;
  // The inner lambda exists for its scope: the lock is released when it returns, before
  // append_activity needs it.
  Result<ojson> answer = [&]() -> Result<ojson> {
    auto lock = TRY(registry::lock_hub());
    return body(record);
  }();
  // Nothing is logged for a failed action, nor for a successful one that left `record` null.
  if (answer && record.is_object()) registry::append_activity(record);
  return answer;
}

}  // namespace

// Encoding turns a directory that contains slashes into a single folder name, and the time keeps
// repeated uninstalls apart: "pdf" at 1700 becomes "cGRm-1700".
std::string trash_name(std::string_view directory, std::int64_t at_ms) {
  return util::base64url_encode(directory) + "-" + std::to_string(at_ms);
}

// Lets a test drive the rollback in swap_into_managed; passing 0 restores normal behaviour.
void fail_managed_swap_for_tests(int error) { g_swap_failure.store(error); }

// Runs in two stages. Checks and downloads happen without the lock, into a staging folder; then,
// under the lock, the checks are repeated, the staged copy is swapped in, the registry is written
// and the chosen targets are synced.
Result<ojson> install_skill(const ojson& skill, std::span<const std::string> targets, bool force) {
  const std::string owner = core::member_text(skill, "repoOwner"), repo = core::member_text(skill, "repoName");
  if (owner.empty() || repo.empty())
    return fail(coded_failure("invalid_input", "Missing GitHub repository information"));
  std::string branch = core::member_text(skill, "repoBranch");
  if (branch.empty()) branch = "main";
  // These go into addresses and the entry's id.
  TRY(repos::check_repo_address(owner, repo, branch));
  auto normalized = fsutil::normalize_rel_path(core::member_text(skill, "directory"));
  std::optional<std::string> dir_name = normalized ? fsutil::skill_dir_name(*normalized) : std::nullopt;
  if (!dir_name) return fail(coded_failure("invalid_input", "Invalid skill directory"));
  const std::string key = repos::repo_key(owner, repo);
  // An early refusal that saves the downloads. The check that counts is repeated under the lock.
  TRY(check_repo_conflict(registry::read_registry().skills, *dir_name, key));
  // Before anything is fetched or put in place: an unknown target refused after
  // the swap would leave the new files under the old entry, whose hash would
  // then read as local changes and block the next install.
  TRY(target_sync::validate_targets(targets));

  auto client = TRY(http::build_client());
  auto tree = TRY(http::fetch_repo_tree(client, owner, repo, branch));
  auto folder = discover::locate_skill_dir(tree.tree, *normalized);
  if (!folder) return fail(coded_failure("invalid_input", "SKILL.md not found in selected directory"));
  const auto blobs = discover::blobs_under(tree.tree, *folder);
  const fs::path managed = TRY(fsutil::managed_skill_path(*dir_name));
  // Also an early answer only: the managed copy may still change while the files are fetched.
  TRY(check_local_changes(registry::read_registry().skills, *dir_name, managed, force));

  // One stamp names both the staging folder and the folder the old copy is set aside in.
  const std::string stamp = std::to_string(now_ms());
  // Staged under the hub's home because swap_into_managed moves the folder with a rename and does
  // not copy.
  const fs::path staging = tmp_dir() / (*dir_name + "-" + stamp);
  fsutil::remove_path(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail(HubFailure::from_error(ec));
  // From here on tree.branch is used instead of the requested branch: it is the candidate that
  // answered, and may be "main" or "master".
  if (auto got = download_files(client, blobs, *folder, staging, owner, repo, tree.branch); !got) {
    fsutil::remove_path(staging);
    return fail(std::move(got.error()));
  }

  return locked_action([&](ojson& record) -> Result<ojson> {
    // The registry again: another change may have landed during the downloads.
    auto reg = registry::read_registry_for_update();
    // A failed read is carried in `checked` instead of returned at once, so that it too reaches
    // the branch that removes the staging folder. Each later step runs only if the ones before it
    // passed, which also keeps `reg` from being used when it holds an error.
    Status checked = reg ? check_repo_conflict(reg->skills, *dir_name, key) : Status(fail(reg.error()));
    if (checked) checked = check_local_changes(reg->skills, *dir_name, managed, force);
    if (checked) checked = swap_into_managed(staging, managed, *dir_name + "-" + stamp + ".old");
    if (!checked) {
      fsutil::remove_path(staging);
      return fail(std::move(checked.error()));
    }
    // Must precede the removal of old entries below: their hashes identify the copies the hub
    // placed earlier, which the sync may replace.
    const auto owned = ownership_before(reg->skills, *dir_name);

    const std::string name_input = core::member_text(skill, "name");
    // Read from the copy now in the store. The caller's name, or else the directory name, serves
    // as the fallback.
    auto meta = managed_meta(managed, name_input.empty() ? *dir_name : name_input);
    if (meta.description.empty()) meta.description = core::member_text(skill, "description");

    // For folder "skills/pdf" the id is "owner/repo:skills/pdf"; a skill at the repository root
    // ends in a bare colon.
    const std::string id = fmt::format("{}/{}:{}", owner, repo, *folder);
    ojson entry = ojson::object();
    entry["id"] = id;
    entry["key"] = id;
    entry["name"] = meta.name;
    entry["description"] = meta.description;
    entry["directory"] = *dir_name;
    entry["sourceDirectory"] = *folder;
    entry["readmeUrl"] = core::github_blob_url(owner, repo, tree.branch, folder->empty() ? "SKILL.md" : *folder + "/SKILL.md");
    entry["repoOwner"] = owner;
    entry["repoName"] = repo;
    entry["repoBranch"] = tree.branch;
    entry["installedAt"] = now_ms();
    // Taken after the swap, from the files as they lie in the store; check_local_changes later
    // compares against this value.
    entry["contentHash"] = fsutil::content_hash(managed);
    if (auto signature = scan::source_signature(tree.tree, *folder)) entry["sourceSignature"] = *signature;
    entry["targets"] = string_array(targets);

    // Needs the old entries to find other spellings, so it runs before they are erased.
    remove_case_variants(reg->skills, *dir_name, managed);
    // Drops both the entry with the same id, even if its directory differs, and entries for the
    // same directory, so the new entry replaces them instead of standing beside them.
    std::erase_if(reg->skills, [&](const ojson& e) {
      const ojson* v = core::member(e, "id");
      return (v && v->is_string() && v->get_ref<const std::string&>() == id) || same_directory(e, *dir_name);
    });
    reg->skills.push_back(entry);
    TRY(registry::write_registry(reg->repos, reg->skills));
    // Places copies in the chosen targets only. Unlike set_targets_locked, an install does not
    // take the skill out of the others.
    auto synced = target_sync::sync_to_targets(*dir_name, targets, owned);

    record = activity("install", entry, *dir_name);
    record["targets"] = string_array(targets);
    record["source"] = owner + "/" + repo;
    return skill_answer(entry, std::move(synced.rows));
  });
}

// Copies a skill out of an agent's folder into the managed store and registers it. A directory
// that is already registered is not copied again: it gets new targets if some were given, and is
// otherwise returned as it stands.
Result<ojson> import_local_skill(std::string_view directory_text, std::span<const std::string> targets) {
  const std::string directory = TRY(local_directory(
      directory_text, "This skill is provided by the app or a plugin (",
      "); importing it as a managed copy is not supported"));
  return locked_action([&](ojson& record) -> Result<ojson> {
    auto reg = TRY(registry::read_registry_for_update());
    auto known = std::find_if(reg.skills.begin(), reg.skills.end(),
                              [&](const ojson& e) { return same_directory(e, directory); });
    if (known != reg.skills.end()) {
      std::string id = core::member_text(*known, "id");
      if (id.empty()) id = core::member_text(*known, "key");
      // Only skills that were themselves imported carry a "local:" id; any other entry for this
      // directory came from elsewhere and must not be taken over.
      if (!id.starts_with("local:"))
        return fail(coded_failure("conflict", "Skill directory \"" + directory +
                                                  "\" is already managed by another installed skill"));
      // Calls the locked variant directly, since this code already runs under the hub lock.
      if (!targets.empty()) return set_targets_locked(id, targets, record);
      ojson entry = *known;
      const ojson* stored = core::member(entry, "targets");
      // A missing or malformed list is shown as an empty array in the answer. This path writes
      // nothing and leaves `record` null, so no activity is logged either.
      ojson kept = stored && stored->is_array() ? *stored : ojson::array();
      entry["targets"] = std::move(kept);
      ojson out = ojson::object();
      out["ok"] = true;
      out["skill"] = with_managed(std::move(entry));
      return out;
    }

    // The skill folder opened inside the agent's folder it was found in, and
    // copied from there: a skill folder that is a link out of it, or links out
    // of the skill folder, bring nothing from elsewhere into the managed store.
    std::optional<platform::beneath::Folder> source;
    // The first folder in table order that holds the directory with a manifest is the source, even
    // when several agents have the skill.
    for (const auto& t : target_sync::targets()) {
      for (const auto& folder : target_sync::target_skill_dirs(t)) {
        if (!fsutil::resolve_in_root(folder, directory)) continue;
        auto place = fsutil::open_skill_place(folder);
        if (!place || !scan::find_skill_manifest(*place, directory)) continue;
        if (auto skill = place->folder(directory)) {
          source.emplace(std::move(*skill));
          break;
        }
      }
      // The break above leaves only the inner loop; this one stops the search through the targets.
      if (source) break;
    }
    if (!source) return fail(coded_failure("not_found", "Local skill not found"));
    // Refused before the copy, so an unsupported id leaves no copy without an entry.
    TRY(target_sync::validate_targets(targets));
    const fs::path managed = TRY(fsutil::managed_skill_path(directory));
    const auto owned = ownership_before(reg.skills, directory);
    // A copy that cannot be finished, or whose entry cannot be written (a full
    // disk), goes again: no managed folder is left that the registry does not name.
    std::error_code ec;
    // Noted before the copy, so that a failure removes only a folder this import created and
    // leaves one that was there before.
    const bool had_managed = fs::exists(fs::symlink_status(managed, ec));
    auto discard_copy = [&](HubFailure failure) -> Result<ojson> {
      if (!had_managed) fsutil::remove_path(managed);
      return fail(std::move(failure));
    };
    if (auto copied = fsutil::replace_with_copy(*source, managed); !copied) return discard_copy(std::move(copied.error()));

    const auto meta = managed_meta(managed, fsutil::skill_dir_name(directory).value_or(""));
    std::vector<std::string> applied(targets.begin(), targets.end());
    // With no targets given, the skill is registered for the agents that already have it: found
    // with "claude" and "codex", it gets those two.
    if (applied.empty())
      for (const auto& t : target_sync::targets())
        if (target_sync::is_present_in_target(directory, t.id)) applied.emplace_back(t.id);

    ojson entry = ojson::object();
    entry["id"] = "local:" + directory;
    entry["key"] = "local:" + directory;
    entry["name"] = meta.name;
    entry["description"] = meta.description;
    entry["directory"] = directory;
    entry["sourceDirectory"] = directory;
    for (const char* k : {"readmeUrl", "repoOwner", "repoName", "repoBranch"}) entry[k] = nullptr;
    entry["installedAt"] = now_ms();
    entry["contentHash"] = fsutil::content_hash(managed);
    // Made absolute so that it does not depend on the working directory; ownership_before hands it
    // out as an origin in later actions.
    entry["sourcePath"] = util::path_text(fsutil::lexical_absolute(source->path()));
    entry["targets"] = string_array(applied);
    reg.skills.push_back(entry);
    if (auto written = registry::write_registry(reg.repos, reg.skills); !written)
      return discard_copy(std::move(written.error()));
    // Goes through the whole table, so targets outside `applied` get a removal limited to the
    // hub's own copies.
    auto rows = apply_targets(directory, applied, owned);
    record = activity("import", entry, directory);
    record["targets"] = string_array(applied);
    return skill_answer(entry, std::move(rows));
  });
}

Result<ojson> set_skill_targets(std::string_view id, std::span<const std::string> targets) {
  return locked_action([&](ojson& record) { return set_targets_locked(id, targets, record); });
}

// Takes the skill out of the agents' folders, then moves the managed copy to the trash and keeps
// its entry, marked as trashed, for restore_skill. If there is no managed copy, or it cannot be
// moved, the entry is dropped and the answer says `trashed` false.
Result<ojson> uninstall_skill(std::string_view id) {
  bool trashed = false;
  auto answer = locked_action([&](ojson& record) -> Result<ojson> {
    auto reg = TRY(registry::read_registry_for_update());
    auto index = target_sync::find_entry_index(reg.skills, id);
    if (!index) return fail(coded_failure("not_found", "Managed skill not found"));
    // A copy, because the original is erased below while the fields are still needed.
    ojson entry = reg.skills[*index];
    const std::string directory = core::member_text(entry, "directory");
    // Resolved before anything is removed, so an unusable directory fails with the agents' folders
    // untouched.
    const fs::path managed = TRY(fsutil::managed_skill_path(directory));
    auto rows = target_sync::remove_from_targets(directory, all_target_ids(), target_sync::Removal::OwnOnly,
                                                 ownership_before(reg.skills, directory));
    const ojson entry_id = entry.contains("id") ? entry["id"] : ojson(nullptr);
    // The entry itself too: one found by its `key` alone has no `id` to match.
    auto without_entry = [&] {
      // The indexed entry goes first, while the index is still valid; erase_if may shift the
      // others. For the same reason this must run only once per action.
      reg.skills.erase(reg.skills.begin() + static_cast<std::ptrdiff_t>(*index));
      std::erase_if(reg.skills, [&](const ojson& e) {
        const ojson* v = core::member(e, "id");
        return v && entry_id.is_string() && *v == entry_id;
      });
    };
    record = activity("uninstall", entry, directory);
    if (path_exists(managed)) {
      std::error_code ec;
      fs::create_directories(trash_dir(), ec);
      if (ec) return fail(HubFailure::from_error(ec));
      // The same time goes into the folder name and into `trashedAt`, from which the restore
      // window is measured.
      const std::int64_t at = now_ms();
      const std::string name = trash_name(directory, at);
      // A failed rename is not an error here: control falls through to the permanent removal
      // below.
      if (rename_path(managed, trash_dir() / name)) {
        const ojson* stored_targets = core::member(entry, "targets");
        ojson previous = stored_targets ? *stored_targets : ojson::array();
        entry["trashedAt"] = at;
        entry["trashedDirectory"] = name;
        // Kept so that restore_skill can bring back the same targets, while `targets` is emptied
        // because no agent has the skill now.
        entry["previousTargets"] = std::move(previous);
        entry["targets"] = ojson::array();
        without_entry();
        reg.skills.push_back(entry);
        TRY(registry::write_registry(reg.repos, reg.skills));
        // Set only after the registry is written, so a failed write does not lead to the purge
        // below.
        trashed = true;
        ojson out = ojson::object();
        out["ok"] = true;
        out["trashed"] = true;
        out["restoreId"] = entry_id;
        out["ttlMs"] = kRestoreWindowMs;
        out["targetResults"] = ojson(std::move(rows));
        return out;
      }
      fsutil::remove_path(managed);
    }
    without_entry();
    TRY(registry::write_registry(reg.repos, reg.skills));
    ojson out = ojson::object();
    out["ok"] = true;
    out["trashed"] = false;
    out["targetResults"] = ojson(std::move(rows));
    return out;
  });
  // Runs after locked_action has returned and released the lock.
  if (trashed) purge_expired_trash();
  return answer;
}

// Moves the trashed copy back into the store, returns the entry to its normal form and syncs it to
// the targets it had. The window and the copy are checked before anything is changed.
Result<ojson> restore_skill(std::string_view id) {
  return locked_action([&](ojson& record) -> Result<ojson> {
    auto reg = TRY(registry::read_registry_for_update());
    auto index = target_sync::find_entry_index(reg.skills, id);
    if (!index) return fail(HubFailure::internal("Nothing to restore"));
    auto [trashed, at] = registry::trashed_at(reg.skills[*index]);
    if (!trashed) return fail(coded_failure("not_found", "Nothing to restore"));
    // A copy whose age equals the window exactly can still be restored; one millisecond more is
    // too late.
    if (static_cast<double>(now_ms()) - at > static_cast<double>(kRestoreWindowMs))
      return fail(coded_failure("conflict", "Restore window expired"));
    ojson entry = reg.skills[*index];
    const std::string directory = core::member_text(entry, "directory");
    // The name comes from a file anyone may edit: only a folder inside the trash.
    auto copy = fsutil::resolve_in_root(trash_dir(), core::member_text(entry, "trashedDirectory"));
    const fs::path managed = TRY(fsutil::managed_skill_path(directory));
    // An empty name is refused separately, so that the trash folder itself cannot be taken for the
    // copy.
    if (!copy || core::member_text(entry, "trashedDirectory").empty() || !path_exists(*copy))
      return fail(coded_failure("not_found", "Trashed copy is missing"));
    std::error_code ec;
    fs::create_directories(managed.parent_path(), ec);
    if (ec) return fail(HubFailure::from_error(ec));
    // Whatever took the skill's place since then is removed, as the rename cannot replace a folder
    // that is not empty. The trashed copy is known to exist by now.
    fsutil::remove_path(managed);
    TRY(rename_path(*copy, managed));
    const auto targets = text_elements(core::member(entry, "previousTargets"));
    entry["targets"] = string_array(targets);
    // Without these keys the entry no longer counts as trashed, and list_installed_skills shows it
    // as managed again.
    for (const char* k : {"trashedAt", "trashedDirectory", "previousTargets"}) entry.erase(k);
    const auto owned = ownership_before(reg.skills, directory);
    reg.skills[*index] = entry;
    TRY(registry::write_registry(reg.repos, reg.skills));
    TRY(target_sync::validate_targets(targets));
    auto synced = target_sync::sync_to_targets(directory, targets, owned);
    record = activity("restore", entry, directory);
    record["targets"] = string_array(targets);
    return skill_answer(entry, std::move(synced.rows));
  });
}

// Deletes a skill's copies from the agents' folders for good, without the trash. It is meant for
// skills the registry does not manage, so a live entry for the directory refuses the request,
// while a trashed one does not.
Result<ojson> delete_local_skill(std::string_view directory_text, std::span<const std::string> targets) {
  const std::string directory = TRY(local_directory(
      directory_text, "This skill is provided by the app, the engine, or a plugin (", "); it is read-only here"));
  return locked_action([&](ojson& record) -> Result<ojson> {
    auto reg = TRY(registry::read_registry_for_update());
    for (const auto& entry : reg.skills)
      if (!registry::trashed_at(entry).first && same_directory(entry, directory))
        return fail(coded_failure(
            "conflict", "This skill is managed by the app; uninstall it instead of deleting the engine copies"));
    std::vector<std::string> ids(targets.begin(), targets.end());
    // An empty list means every target in the table, not none.
    if (ids.empty()) ids = all_target_ids();
    TRY(target_sync::validate_targets(ids));
    // `Anything` is not limited to copies the hub placed, and no ownership is passed. The check
    // for a managed entry must therefore come first.
    auto rows = target_sync::remove_from_targets(directory, ids, target_sync::Removal::Anything);
    // Built by hand because there is no registry entry to take a name from.
    record = ojson::object();
    record["action"] = "delete_local";
    record["directory"] = directory;
    record["targets"] = string_array(ids);
    ojson out = ojson::object();
    out["ok"] = true;
    out["targetResults"] = ojson(std::move(rows));
    return out;
  });
}

}  // namespace skills_hub::lifecycle
