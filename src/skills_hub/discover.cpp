/*
 * Finds skill folders in a repository's file listing, merges and caches discovered skills, and
 * prepares records for search and update checks. The path helpers decide which listing entries are
 * files, lie under a folder or are manifests, and the lookups are built on them. locate_skill_dir
 * tries the expected folder first and falls back to a search by name. The cache is accepted only
 * for the same repository fingerprint and for a limited age. Listing entries are handled as loose
 * JSON, so one of the wrong shape is skipped rather than failing the lookup.
 */
#include "skills_hub/discover.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "skills_hub/fsutil.hpp"
#include "skills_hub/home.hpp"
#include "skills_hub/registry.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/values.hpp"
#include "util/ascii.hpp"
#include "util/lowercase.hpp"
#include "util/utf8.hpp"

namespace skills_hub::discover {

namespace {

// Kept in lower case; comparisons with it ignore ASCII case, so "SKILL.md" matches.
constexpr std::string_view kManifestName = "skill.md";
// One hour in milliseconds, a double because the age is computed in doubles.
constexpr double kDiscoverCacheMaxAgeMs = 3'600'000;

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the length, so different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (util::ascii_lower(a[i]) != util::ascii_lower(b[i])) return false;
  return true;
}

// The entry's `path` when it is a blob with a text path.
const std::string* blob_path(const ojson& entry) {
  if (!entry.is_object()) return nullptr;
  auto type = entry.find("type");
  if (type == entry.end() || !type->is_string() || type->get_ref<const std::string&>() != "blob") return nullptr;
  auto path = entry.find("path");
  if (path == entry.end() || !path->is_string()) return nullptr;
  // Points into `entry`, so it is valid only while the entry lives unchanged.
  return &path->get_ref<const std::string&>();
}

bool is_under(std::string_view path, std::string_view folder) {
  // The slash test stops "skills/foo-bar" from counting as under "skills/foo". An empty folder
  // does not mean the whole tree: it matches only an empty path or one that begins with '/'.
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

bool is_manifest_path(std::string_view path) {
  if (ascii_iequal(path, kManifestName)) return true;
  // The slash is part of the comparison, so "a/SKILL.md" passes and "MYSKILL.md" does not. The
  // size test also keeps the subtraction from wrapping on short paths.
  return path.size() > kManifestName.size() &&
         ascii_iequal(path.substr(path.size() - kManifestName.size() - 1), "/skill.md");
}

std::string_view manifest_dir(std::string_view path) {
  if (ascii_iequal(path, kManifestName)) return {};
  // Cuts the name and its slash: "skills/foo/SKILL.md" has 19 characters, less 9 leaves
  // "skills/foo". A path that is no manifest comes back unchanged, and the result is a view into
  // the argument.
  if (is_manifest_path(path)) return path.substr(0, path.size() - kManifestName.size() - 1);
  return path;
}

// The pointers refer to elements of `entries`, which must outlive them and not be resized.
std::vector<const ojson*> blobs_under(const std::vector<ojson>& entries, std::string_view folder) {
  std::vector<const ojson*> out;
  for (const auto& e : entries)
    if (auto p = blob_path(e); p && is_under(*p, folder)) out.push_back(&e);
  return out;
}

bool has_manifest_under(const std::vector<ojson>& entries, std::string_view folder) {
  for (const auto& e : entries)
    if (auto p = blob_path(e); p && is_under(*p, folder) && is_manifest_path(*p)) return true;
  return false;
}

std::string normalize_skill_key(std::string_view text) {
  std::string key = util::to_lower_full(util::trim_unicode_space(text));
  // Lets a name written "Foo:Bar" meet a folder called "foo-bar".
  std::replace(key.begin(), key.end(), ':', '-');
  return key;
}

// Compares the last segment of each manifest's folder with the name and keeps the best match.
// `best` is a view into the entries and is copied to a string only on return.
std::optional<std::string> find_dir_by_name(const std::vector<ojson>& entries, std::string_view name) {
  const std::string wanted = normalize_skill_key(name);
  if (wanted.empty()) return std::nullopt;
  std::optional<std::string_view> best;
  int best_rank = 0;
  std::size_t best_depth = 0;
  for (const auto& e : entries) {
    auto p = blob_path(e);
    if (!p || !is_manifest_path(*p)) continue;
    std::string_view folder = manifest_dir(*p);
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    auto slash = folder.rfind('/');
    std::string key = normalize_skill_key(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
    // A manifest at the top of the repository has no folder name to compare, so it is never found
    // this way.
    if (key.empty()) continue;
    int rank = 0;
    // An exact name ranks 3. A match on a whole dashed suffix, in either direction, ranks 2:
    // "acme-review" finds the folder "review", and "review" finds "acme-review".
    if (key == wanted)
      rank = 3;
    else if (wanted.ends_with("-" + key) || key.ends_with("-" + wanted))
      rank = 2;
    else
      continue;
    const std::size_t depth = std::size_t(std::count(folder.begin(), folder.end(), '/'));
    // Rank decides first, then fewer slashes, then the smaller text, so the result does not depend
    // on the order of the entries. "skills/pdf" wins over "a/b/pdf", but an exact name deep down
    // still beats a suffix match near the top.
    bool better = !best || rank > best_rank || (rank == best_rank && depth < best_depth) ||
                  (rank == best_rank && depth == best_depth && folder < *best);
    if (better) {
      best = folder;
      best_rank = rank;
      best_depth = depth;
    }
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

std::optional<std::string> locate_skill_dir(const std::vector<ojson>& entries, std::string_view folder) {
  if (has_manifest_under(entries, folder)) return std::string(folder);
  auto slash = folder.rfind('/');
  // The folder may have moved within the repository, so only its last segment is searched for:
  // "skills/foo" can be found again as "tools/foo".
  auto found = find_dir_by_name(entries, slash == std::string_view::npos ? folder : folder.substr(slash + 1));
  if (found && !found->empty() && has_manifest_under(entries, *found)) return found;
  return std::nullopt;
}

// Drops duplicates, then sorts by name. The key ignores case, so two spellings of one owner or
// repository count as the same skill.
std::vector<ojson> merge_discovered(std::vector<ojson> summaries) {
  std::vector<ojson> out;
  std::unordered_map<std::string, std::size_t> place;
  place.reserve(summaries.size());
  for (auto& s : summaries) {
    std::string key = util::to_lower_full(fmt::format("{}/{}:{}", core::member_text(s, "repoOwner"),
                                                      core::member_text(s, "repoName"),
                                                      core::member_text(s, "directory")));
    // A new key remembers the index its summary is about to take. For a repeat, the later summary
    // replaces the earlier one in that place: A, B, A2 with A and A2 sharing a key gives A2, B.
    auto [it, fresh] = place.try_emplace(std::move(key), out.size());
    if (fresh)
      out.push_back(std::move(s));
    else
      out[it->second] = std::move(s);
  }
  std::vector<std::pair<std::string, std::size_t>> names;
  names.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) names.emplace_back(core::member_text(out[i], "name"), i);
  // Sorts small name and index pairs instead of whole JSON objects. Names compare by bytes, so
  // "Zip" comes before "app", and the stable sort keeps equal names in merged order.
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ojson> sorted;
  sorted.reserve(out.size());
  for (auto& [name, i] : names) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::string repos_fingerprint(const std::vector<ojson>& repos) {
  std::vector<std::string> texts = core::repository_keys(repos);
  // Listing the same repositories in another order must give the same fingerprint, or the cache
  // would be thrown away for nothing.
  std::sort(texts.begin(), texts.end());
  return fmt::format("{}", fmt::join(texts, "|"));
}

// A cache that is absent, misshapen, too old or made for other repositories gives nullopt alike,
// so the caller sees only usable or not.
std::optional<std::pair<std::vector<ojson>, std::int64_t>> read_discover_cache(std::string_view fingerprint) {
  auto cache = fsutil::read_json_file(discover_cache_path());
  if (!cache || !cache->is_object()) return std::nullopt;
  auto skills = cache->find("skills");
  auto fp = cache->find("fingerprint");
  auto at = cache->find("generatedAt");
  if (skills == cache->end() || !skills->is_array() || fp == cache->end() || !fp->is_string() ||
      fp->get_ref<const std::string&>() != fingerprint || at == cache->end() || !at->is_number())
    return std::nullopt;
  const double generated = at->get<double>();
  // Only a greater age is refused; a cache exactly one hour old still counts.
  if (static_cast<double>(now_ms()) - generated > kDiscoverCacheMaxAgeMs) return std::nullopt;
  std::int64_t stamp = 0;
  // is_number_integer is also true for unsigned values, and the parser stores non-negative
  // integers as unsigned, so the two must be told apart. An unsigned value too large for int64 is
  // held at the maximum instead of wrapping negative.
  if (at->is_number_integer() && !at->is_number_unsigned())
    stamp = at->get<std::int64_t>();
  else if (at->is_number_unsigned())
    stamp = at->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : std::int64_t(at->get<std::uint64_t>());
  else
    stamp = core::truncate_i64(generated);
  return std::pair{std::vector<ojson>(skills->begin(), skills->end()), stamp};
}

Status write_discover_cache(std::string_view fingerprint, const std::vector<ojson>& skills) {
  ojson doc = ojson::object();
  // These three keys are the ones read_discover_cache requires; renaming one here alone would make
  // each read miss.
  doc["fingerprint"] = fingerprint;
  doc["generatedAt"] = now_ms();
  doc["skills"] = ojson(skills);
  return fsutil::write_json_file(discover_cache_path(), doc);
}

}  // namespace skills_hub::discover

namespace skills_hub::updates_popular {

std::optional<nlohmann::ordered_json> search_result_to_summary(const nlohmann::ordered_json& hit) {
  using core::member_text;
  const std::string source = member_text(hit, "source");
  auto pieces = fsutil::split_slash(source);
  // Relies on split_slash giving at least one piece, even for an empty source.
  std::string owner(pieces[0]);
  std::string repo(pieces.size() > 1 ? pieces[1] : std::string_view());
  // Needs an owner and a repository, neither with a dot: "a/b" passes, "a", "a.b/c" and "a/b.c" do
  // not. Segments after the second are ignored.
  if (owner.empty() || repo.empty() || owner.find('.') != std::string::npos || repo.find('.') != std::string::npos)
    return std::nullopt;
  const std::string id = member_text(hit, "id"), skill_id = member_text(hit, "skillId"),
                    name = member_text(hit, "name");
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Without an id the key is built from the parts, the skill id before the name: owner "a",
  // repository "b" and skill id "pdf" give "a/b:pdf".
  out["key"] = !id.empty() ? id : fmt::format("{}/{}:{}", owner, repo, skill_id.empty() ? name : skill_id);
  out["name"] = !name.empty() ? name : !skill_id.empty() ? skill_id : std::string("Skill");
  out["description"] = "";
  // Holds an id or name and not a path looked up in the repository, so the real folder may be
  // nested elsewhere.
  out["directory"] = skill_id.empty() ? name : skill_id;
  out["repoOwner"] = owner;
  out["repoName"] = repo;
  // Fixed for each hit; the repository's actual default branch is not asked for here.
  out["repoBranch"] = "main";
  out["readmeUrl"] = fmt::format("{}/{}/{}", services().github_web_base, owner, repo);
  out["installs"] = core::json_number(core::number_or(core::member(hit, "installs"), 0));
  return out;
}

bool is_update_candidate(const nlohmann::ordered_json& entry) {
  // An entry in the trash is passed over, whatever source it records.
  if (registry::trashed_at(entry).first) return false;
  // The owner and name say where to look, and the signature is what the installed state can be
  // compared by; an entry lacking one of them is left out.
  return !core::member_text(entry, "repoOwner").empty() && !core::member_text(entry, "repoName").empty() &&
         !core::member_text(entry, "sourceSignature").empty();
}

}  // namespace skills_hub::updates_popular
