// Placing managed skills in the agents' skill folders and taking them out
// again, and the view of every skill the hub manages or finds there.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "skills_hub/error.hpp"

namespace skills_hub::target_sync {

// None, or {"invalid_input", "Unsupported target: {id}"} for the first unknown id.
Status validate_targets(std::span<const std::string> ids);
// In one of the target's skill folders the directory resolves to something
// that exists (links followed) or is a link.
bool is_present_in_target(std::string_view directory, std::string_view target_id);
// The first entry whose `id`, else whose `key`, is this text.
std::optional<std::size_t> find_entry_index(const std::vector<nlohmann::ordered_json>& entries, std::string_view text);
// The `sourcePath` of the first untrashed registry entry of this directory
// (letter case ignored): where an imported skill came from.
std::optional<std::filesystem::path> source_path_of(std::string_view directory);

// A user's own skill folder of the same name is never the hub's to replace or
// delete. What stands at a destination is the hub's own when it is a link, or
// a folder whose content hash is the managed copy's or one of `own_hashes`
// (the hashes earlier managed versions had, so an older fallback copy counts).
struct Ownership {
  std::vector<std::string> own_hashes;
  // Where imported versions came from (trashed entries too): an origin is the
  // user's folder even when it holds exactly a version's content.
  std::vector<std::filesystem::path> origins;
};

// A link named like the skill to the managed copy in each of the target's
// skill folders, or a copy where no link can be made. Something not the hub's
// in the way fails with "Skill folder not placed by the hub is in the way: {path}".
Status sync_skill_to_target(std::string_view directory, std::string_view target_id, const Ownership& owned = {});

struct SyncOutcome {
  bool all_ok = true;
  std::vector<nlohmann::ordered_json> rows;  // {target, ok, error}
};
SyncOutcome sync_to_targets(std::string_view directory, std::span<const std::string> ids, const Ownership& owned = {});

// What removal may take: only the hub's own, or (deleting the user's copies
// on purpose) whatever stands there.
enum class Removal { OwnOnly, Anything };
// One row {target, ok, kept, error} per id; an origin folder and (OwnOnly)
// anything not the hub's are kept. Never fails.
std::vector<nlohmann::ordered_json> remove_from_targets(std::string_view directory, std::span<const std::string> ids,
                                                        Removal removal = Removal::OwnOnly,
                                                        const Ownership& owned = {});

// {directory, path, markdown, truncated}: the first manifest among the managed
// copy, the targets' folders and the read-only roots, at most 512 KiB of it.
Result<nlohmann::ordered_json> read_skill_content(std::string_view directory);
inline constexpr std::size_t kSkillContentLimit = 524'288;

// The listed targets the installed view describes (the Codex target alone).
std::vector<nlohmann::ordered_json> list_target_descriptors();
// Managed entries with their per-target states, then what the agents' folders
// and the read-only roots hold besides, sorted by name. Never fails.
std::vector<nlohmann::ordered_json> list_installed_skills();

}  // namespace skills_hub::target_sync
