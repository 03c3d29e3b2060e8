// What the hub reads from a repository's flat file tree: which folders hold a
// skill manifest, where a moved skill went, and the merge and cache of the
// skills discovered across repositories; and how a search hit becomes a skill
// summary.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "skills_hub/error.hpp"

namespace skills_hub::discover {

using ojson = nlohmann::ordered_json;

// "skill.md" or ".../skill.md", ASCII letters in any case.
bool is_manifest_path(std::string_view path);
// The folder of a manifest path ("" at the root); any other text unchanged.
std::string_view manifest_dir(std::string_view path);
// The blobs at `folder` or below it, in tree order.
std::vector<const ojson*> blobs_under(const std::vector<ojson>& entries, std::string_view folder);
bool has_manifest_under(const std::vector<ojson>& entries, std::string_view folder);
// Trimmed, lower-cased, ":" as "-".
std::string normalize_skill_key(std::string_view text);
// The manifest folder whose last piece best matches the name (exact, then a
// "-"-joined neighbour), shallowest first, then by bytes.
std::optional<std::string> find_dir_by_name(const std::vector<ojson>& entries, std::string_view name);
// The folder itself when it holds a manifest, else where a folder of its name went.
std::optional<std::string> locate_skill_dir(const std::vector<ojson>& entries, std::string_view folder);
// One summary per lower-cased "{repoOwner}/{repoName}:{directory}" (the later
// content at the earlier place), stably sorted by name.
std::vector<ojson> merge_discovered(std::vector<ojson> summaries);
// The sorted "{owner}/{name}@{branch}" texts joined by "|".
std::string repos_fingerprint(const std::vector<ojson>& repos);
// The cached list and its `generatedAt`, when made for this fingerprint and at
// most an hour old.
std::optional<std::pair<std::vector<ojson>, std::int64_t>> read_discover_cache(std::string_view fingerprint);
Status write_discover_cache(std::string_view fingerprint, const std::vector<ojson>& skills);

}  // namespace skills_hub::discover

namespace skills_hub::updates_popular {

// A skill summary of one hit of the skills search service, or none when the
// hit names no usable repository.
std::optional<nlohmann::ordered_json> search_result_to_summary(const nlohmann::ordered_json& hit);
// Not trashed, with a repository owner, name and source signature.
bool is_update_candidate(const nlohmann::ordered_json& entry);

}  // namespace skills_hub::updates_popular
