/*
 * Answers two queries about skills in remote repositories, each backed by its own cache file: a
 * list ranked by installs, merged from one search per term, and a map telling which installed
 * skills differ from their upstream folder. Both take the same path: unless forced, a usable cache
 * is returned at once; otherwise one client is built, workers::run_bounded makes the requests, the
 * results are merged, and the cache is written before the answer goes out. A failed request ends
 * the query before that write, so the cache file stays as it was.
 */
#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "skills_hub/discover.hpp"
#include "skills_hub/fsutil.hpp"
#include "skills_hub/home.hpp"
#include "skills_hub/lifecycle.hpp"
#include "skills_hub/registry.hpp"
#include "skills_hub/remote.hpp"
#include "skills_hub/repos.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/values.hpp"
#include "skills_hub/workers.hpp"
#include "util/lowercase.hpp"

namespace skills_hub::updates_popular {

namespace {

constexpr double kPopularCacheMaxAgeMs = 21'600'000;
constexpr double kUpdatesCacheMaxAgeMs = 3'600'000;
// Equal to the upper bound of popular_limit, so one cache can serve every limit that function
// returns.
constexpr std::size_t kPopularKept = 200;
constexpr std::ptrdiff_t kParallelSearches = 4;
constexpr std::ptrdiff_t kParallelRepoChecks = 2;

// Lower-casing makes records that differ only in letter case one entry: without a key, owner
// "Acme", name "Tools" and directory "Lint" give "acme/tools:lint".
std::string popular_merge_key(const ojson& record) {
  std::string key = core::member_text(record, "key");
  if (key.empty())
    key = fmt::format("{}/{}:{}", core::member_text(record, "repoOwner"), core::member_text(record, "repoName"),
                      core::member_text(record, "directory"));
  return util::to_lower_full(key);
}

double installs_of(const ojson& record) { return core::value_as_f64(core::member(record, "installs")); }

// The size is compared as a signed number, so a limit of zero or less gives an empty array.
ojson first_records(const ojson& skills, std::int64_t limit) {
  ojson out = ojson::array();
  for (const auto& s : skills) {
    if (std::int64_t(out.size()) >= limit) break;
    out.push_back(s);
  }
  return out;
}

// The installed skills of one repository and branch, as the first of them
// names it.
struct RepoGroup {
  std::string owner, name, branch;
  // Points into the candidates given to repo_groups, which must outlive the group and not be
  // resized.
  std::vector<const ojson*> skills;
};

std::vector<RepoGroup> repo_groups(const std::vector<ojson>& candidates) {
  std::vector<RepoGroup> groups;
  std::unordered_map<std::string, std::size_t> place;
  for (const auto& c : candidates) {
    std::string owner = core::member_text(c, "repoOwner"), name = core::member_text(c, "repoName");
    std::string branch = core::member_text(c, "repoBranch");
    if (branch.empty()) branch = "main";
    // The index stored is the one a new group is about to get, and the key is built before the
    // texts are moved away. With Acme/x on main first, a later acme/X with no branch also gives
    // acme/x@main and joins that group, which keeps the first spelling.
    auto [it, fresh] = place.try_emplace(util::to_lower_full(fmt::format("{}/{}@{}", owner, name, branch)), groups.size());
    if (fresh) groups.push_back({std::move(owner), std::move(name), std::move(branch), {}});
    groups[it->second].skills.push_back(&c);
  }
  return groups;
}

// (skill id, its folder changed upstream) for each skill whose folder the tree still has.
Result<std::vector<std::pair<std::string, bool>>> check_repo_updates(const RepoGroup& group,
                                                                     const http::Client& client) {
  auto tree = TRY(http::fetch_repo_tree(client, group.owner, group.name, group.branch));
  std::vector<std::pair<std::string, bool>> out;
  for (const ojson* skill : group.skills) {
    std::string folder = core::member_text(*skill, "sourceDirectory");
    if (folder.empty()) folder = core::member_text(*skill, "directory");
    if (folder.empty()) continue;
    auto signature = scan::source_signature(tree.tree, folder);
    if (!signature) continue;
    out.emplace_back(core::member_text(*skill, "id"), *signature != core::member_text(*skill, "sourceSignature"));
  }
  return out;
}

}  // namespace

std::int64_t popular_limit(const ojson& params) {
  // Bounding comes before the cast, so a huge number cannot overflow the integer: 500 gives 200,
  // 12.9 gives 12 and 0.5 gives 1.
  const double limit = std::clamp(core::number_or(core::member(params, "limit"), 60), 1.0, 200.0);
  return std::int64_t(std::trunc(limit));
}

Result<std::vector<ojson>> search_popular_term(std::string_view term, const http::Client& client) {
  auto answer = TRY(search_skills(client, term, 30, 0));
  std::vector<ojson> out;
  // An answer without a skills array counts as no hits, not as a failure.
  if (const ojson* skills = core::member(answer, "skills"); skills && skills->is_array())
    out.assign(skills->begin(), skills->end());
  return out;
}

Result<ojson> popular_skills(std::int64_t limit, bool force) {
  ojson out = ojson::object();
  if (!force)
    if (auto cache = fsutil::read_json_file(popular_cache_path()); cache && cache->is_object()) {
      const ojson* at = core::member(*cache, "generatedAt");
      const ojson* skills = core::member(*cache, "skills");
      if (at && at->is_number() && skills && skills->is_array() &&
          double(now_ms()) - at->get<double>() < kPopularCacheMaxAgeMs) {
        out["skills"] = first_records(*skills, limit);
        out["cached"] = true;
        out["generatedAt"] = *at;
        return out;
      }
    }

  auto client = TRY(http::build_client());
  auto searches = workers::run_bounded<std::vector<ojson>>(kPopularTerms.size(), kParallelSearches, [&](std::size_t i) {
    return search_popular_term(kPopularTerms[i], client);
  });
  std::vector<ojson> merged;
  std::unordered_map<std::string, std::size_t> place;
  for (auto& search : searches) {
    if (!search) return fail(std::move(search.error()));
    for (auto& record : *search) {
      // The map holds positions in merged, since pointers would break as the vector grows. A
      // repeat takes over the first record's slot only with more installs: 40 then 90 keeps the
      // 90, while an equal count keeps the earlier record.
      auto [it, fresh] = place.try_emplace(popular_merge_key(record), merged.size());
      if (fresh)
        merged.push_back(std::move(record));
      else if (installs_of(record) > installs_of(merged[it->second]))
        merged[it->second] = std::move(record);
    }
  }
  // Stable, so records with equal installs stay in the order their keys were first met.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const ojson& a, const ojson& b) { return installs_of(a) > installs_of(b); });
  if (merged.size() > kPopularKept) merged.resize(kPopularKept);

  ojson cache = ojson::object();
  cache["generatedAt"] = now_ms();
  cache["skills"] = ojson(merged);
  TRY(fsutil::write_json_file(popular_cache_path(), cache));
  out["skills"] = first_records(cache["skills"], limit);
  out["cached"] = false;
  out["generatedAt"] = now_ms();
  return out;
}

Result<ojson> check_updates(bool force) {
  auto stored = registry::read_registry();
  std::vector<ojson> candidates;
  for (auto& skill : stored.skills)
    if (is_update_candidate(skill)) candidates.push_back(std::move(skill));
  std::vector<std::string> keys = core::source_keys(candidates);
  // Sorted so that the registry's order does not matter: b@2 and a@1 give "a@1|b@2". Adding,
  // removing or re-signing a candidate changes the text.
  std::sort(keys.begin(), keys.end());
  const std::string fingerprint = fmt::format("{}", fmt::join(keys, "|"));

  ojson out = ojson::object();
  if (!force)
    if (auto cache = fsutil::read_json_file(updates_cache_path());
        cache && cache_is_fresh(*cache, fingerprint, "checkedAt", kUpdatesCacheMaxAgeMs, "updates", true)) {
      out["updates"] = (*cache)["updates"];
      out["checkedAt"] = (*cache)["checkedAt"];
      out["cached"] = true;
      return out;
    }

  // The groups point into candidates, which must stay untouched until the checks are done.
  std::vector<RepoGroup> groups = repo_groups(candidates);
  // A group whose names could not go into an address is never asked about.
  std::erase_if(groups, [](const RepoGroup& g) { return !repos::check_repo_address(g.owner, g.name, g.branch); });
  auto client = TRY(http::build_client());
  auto checks = workers::run_bounded<std::vector<std::pair<std::string, bool>>>(
      groups.size(), kParallelRepoChecks, [&](std::size_t i) { return check_repo_updates(groups[i], client); });
  ojson updates = ojson::object();
  for (auto& check : checks) {
    if (!check) return fail(std::move(check.error()));
    // A skill without a folder name, one gone from the tree or one in a dropped group gets no
    // entry, which differs from an entry of false.
    for (auto& [id, changed] : *check) updates[id] = changed;
  }

  // Read once, so that a later cached answer reports the same time as this one.
  const std::int64_t checked_at = now_ms();
  ojson cache = ojson::object();
  cache["fingerprint"] = fingerprint;
  cache["checkedAt"] = checked_at;
  cache["updates"] = updates;
  TRY(fsutil::write_json_file(updates_cache_path(), cache));
  out["updates"] = std::move(updates);
  out["checkedAt"] = checked_at;
  out["cached"] = false;
  return out;
}

}  // namespace skills_hub::updates_popular
