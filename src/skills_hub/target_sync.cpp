/*
 * Places managed skills in the targets' folders as links or copies, takes them out again, and
 * reports one JSON row per target. Both directions resolve a destination in each of a target's
 * folders, pass over origins, and ask OwnCheck before they touch what stands there; removal with
 * Removal::Anything leaves that last question out. The registry gives the origin, and the disk is
 * looked at again after a removal to decide the row.
 */
#include "skills_hub/target_sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/dir_link.hpp"
#include "skills_hub/fsutil.hpp"
#include "skills_hub/home.hpp"
#include "skills_hub/registry.hpp"
#include "skills_hub/values.hpp"
#include "util/utf8.hpp"

namespace skills_hub::target_sync {

namespace {

using ojson = nlohmann::ordered_json;

bool same_place(const fs::path& a, const fs::path& b) { return fsutil::lexical_absolute(a) == fsutil::lexical_absolute(b); }

// stat fails on a link whose target is gone, so the second test is what makes a dangling link
// count as present.
bool exists_or_link(const fs::path& path) {
  struct ::stat st;
  return ::stat(path.c_str(), &st) == 0 || fsutil::is_symlink(path);
}

// Whether what stands at a destination may be replaced or deleted: nothing,
// a link, or a folder holding exactly a version the hub placed. The managed
// copy is hashed once, and only when a real folder has to be judged.
class OwnCheck {
 public:
  // Only a reference to the Ownership is kept, so it must outlive this object.
  OwnCheck(fs::path managed, const Ownership& owned) : managed_(std::move(managed)), owned_(owned) {}
  bool is_own(const fs::path& destination) {
    struct ::stat st;
    // lstat judges the link itself, not what it leads to. Nothing there counts as the hub's own;
    // another failure, such as a denied permission, does not, because what stands there is then
    // unknown.
    if (::lstat(destination.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (S_ISLNK(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) return false;
    const std::string found = fsutil::content_hash(destination);
    if (!managed_hash_) managed_hash_ = fsutil::is_dir(managed_) ? fsutil::content_hash(managed_) : std::string();
    // An empty hash stands for a managed copy that is not there and must not match, or a folder
    // whose own hash came out empty would pass as the hub's.
    if (!managed_hash_->empty() && found == *managed_hash_) return true;
    return std::any_of(owned_.own_hashes.begin(), owned_.own_hashes.end(),
                       [&](const std::string& h) { return !h.empty() && h == found; });
  }

 private:
  fs::path managed_;
  const Ownership& owned_;
  std::optional<std::string> managed_hash_;
};

bool is_origin(const fs::path& destination, const std::optional<fs::path>& origin, const Ownership& owned) {
  if (origin && same_place(destination, *origin)) return true;
  return std::any_of(owned.origins.begin(), owned.origins.end(),
                     [&](const fs::path& o) { return same_place(destination, o); });
}

// A directory that does not resolve becomes an empty path instead of an error, so a removal can go
// on without a managed copy to compare with.
fs::path managed_location(std::string_view directory) {
  return fsutil::resolve_in_root(managed_dir(), directory).value_or(fs::path());
}

ojson sync_row(std::string_view id, const Status& result) {
  ojson row = ojson::object();
  row["target"] = id;
  row["ok"] = result.has_value();
  row["error"] = result ? ojson(nullptr) : ojson(result.error().error.message);
  return row;
}

}  // namespace

Status validate_targets(std::span<const std::string> ids) {
  for (const auto& id : ids)
    if (!find_target(id)) return fail(HubFailure::coded("invalid_input", "Unsupported target: " + id));
  return {};
}

bool is_present_in_target(std::string_view directory, std::string_view target_id) {
  auto target = find_target(target_id);
  if (!target) return false;
  for (const auto& folder : target_skill_dirs(*target))
    if (auto p = fsutil::resolve_in_root(folder, directory); p && exists_or_link(*p)) return true;
  return false;
}

std::optional<std::size_t> find_entry_index(const std::vector<nlohmann::ordered_json>& entries, std::string_view text) {
  auto is_text = [&](const ojson& entry, const char* key) {
    const ojson* v = core::member(entry, key);
    return v && v->is_string() && v->get_ref<const std::string&>() == text;
  };
  // Id and key are tested together entry by entry, so position wins over kind: if entry 0 has the
  // text as its key and entry 1 as its id, the answer is 0.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (is_text(entries[i], "id") || is_text(entries[i], "key")) return i;
  return std::nullopt;
}

std::optional<fs::path> source_path_of(std::string_view directory) {
  for (const auto& entry : registry::read_registry().skills) {
    if (registry::trashed_at(entry).first) continue;
    if (!core::eq_ignore_case(core::member_text(entry, "directory"), directory)) continue;
    const ojson* source = core::member(entry, "sourcePath");
    // The first untrashed match settles the answer: without a usable path it gives none, and later
    // entries of the same directory are not tried.
    if (!source || !source->is_string() || source->get_ref<const std::string&>().empty()) return std::nullopt;
    return fs::path(source->get_ref<const std::string&>());
  }
  return std::nullopt;
}

// Works folder by folder and stops at the first failure, so folders handled before it keep their
// new link or copy. Within one folder the checks come first and the removal after them, so a
// refused destination is left as it was.
Status sync_skill_to_target(std::string_view directory, std::string_view target_id, const Ownership& owned) {
  auto target = find_target(target_id);
  if (!target) return fail(HubFailure::internal("Unsupported target: " + std::string(target_id)));
  const fs::path source = TRY(fsutil::managed_skill_path(directory));
  std::error_code ec;
  if (!fs::exists(source, ec)) return fail(HubFailure::internal("Managed skill not found: " + std::string(directory)));
  const auto origin = source_path_of(directory);
  OwnCheck check(source, owned);
  for (const auto& folder : target_skill_dirs(*target)) {
    auto destination = fsutil::resolve_in_root(folder, directory);
    if (!destination) return fail(HubFailure::internal("Invalid skill directory: " + std::string(directory)));
    // An imported skill's own folder: the place it came from stays as it is.
    if (is_origin(*destination, origin, owned)) continue;
    // Has to pass before remove_path: if the destination were a parent of the source, removing it
    // would take the managed copy along.
    TRY(fsutil::check_not_nested(source, *destination));
    if (!check.is_own(*destination))
      return fail(HubFailure::coded("conflict", "Skill folder not placed by the hub is in the way: " +
                                                    util::path_text(*destination)));
    // A directory such as a/b needs the folder a to exist first.
    fs::create_directories(destination->parent_path(), ec);
    if (ec) return fail(HubFailure::from_error(ec));
    fsutil::remove_path(*destination);
    // A set result means the link could not be made, and the copy takes its place.
    if (platform::create_dir_link(source, *destination)) TRY(fsutil::replace_with_copy(source, *destination));
  }
  return {};
}

SyncOutcome sync_to_targets(std::string_view directory, std::span<const std::string> ids, const Ownership& owned) {
  SyncOutcome out;
  for (const auto& id : ids) {
    auto result = sync_skill_to_target(directory, id, owned);
    // Once false it stays false, yet the remaining targets are still tried. An empty id list gives
    // no rows and all_ok true.
    out.all_ok = out.all_ok && result.has_value();
    out.rows.push_back(sync_row(id, result));
  }
  return out;
}

// An unknown id has no folders and is never present, so its row says ok with nothing kept.
std::vector<nlohmann::ordered_json> remove_from_targets(std::string_view directory, std::span<const std::string> ids,
                                                        Removal removal, const Ownership& owned) {
  std::vector<ojson> rows;
  const auto origin = source_path_of(directory);
  OwnCheck check(managed_location(directory), owned);
  for (const auto& id : ids) {
    bool kept = false;
    if (auto target = find_target(id)) {
      for (const auto& folder : target_skill_dirs(*target)) {
        auto destination = fsutil::resolve_in_root(folder, directory);
        if (!destination) continue;
        if (is_origin(*destination, origin, owned) ||
            (removal == Removal::OwnOnly && !check.is_own(*destination))) {
          kept = true;
          continue;
        }
        fsutil::remove_path(*destination);
        // Removing a/b can leave a empty behind it.
        fsutil::prune_empty_dirs(destination->parent_path(), folder);
      }
    }
    // The disk is asked again, so a copy that could not be deleted shows up in the row.
    const bool present = is_present_in_target(directory, id);
    ojson row = ojson::object();
    row["target"] = id;
    row["ok"] = kept || !present;
    row["kept"] = kept;
    row["error"] = present && !kept ? ojson("copy still present") : ojson(nullptr);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace skills_hub::target_sync
