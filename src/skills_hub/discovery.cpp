/*
 * Lists the skills held by the repositories enabled in the registry. A discovery normalizes and
 * filters the repositories, answers from the cache when their fingerprint matches, and otherwise
 * scans them in parallel, with the manifest reads of one scan running in parallel too. Records
 * pass from those reads through the scan into one merged list, which is cached before it is
 * returned. One HTTP client serves a whole discovery, and a failed repository costs only its own
 * records unless none could be read or a rate limit left the list empty.
 */
#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "skills_hub/discover.hpp"
#include "skills_hub/fsutil.hpp"
#include "skills_hub/registry.hpp"
#include "skills_hub/remote.hpp"
#include "skills_hub/repos.hpp"
#include "skills_hub/scan.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/values.hpp"
#include "skills_hub/workers.hpp"

namespace skills_hub::discover {

namespace {

// Manifests past this count are dropped without a failure; the first ones in the order of
// `manifest_paths` are kept.
constexpr std::size_t kManifestsPerRepo = 200;
// This limit multiplies with the one below: 4 scans of 4 reads each put up to 16 manifest requests
// on the shared client at once.
constexpr std::ptrdiff_t kParallelScans = 4;
constexpr std::ptrdiff_t kParallelManifestReads = 4;

// What every manifest read of one scan shares: the call's one client, and the
// branch whose tree answered, which may be a fallback of the registry's.
struct ScanContext {
  // Held by reference, so the client must outlive every read that uses the context.
  const http::Client& client;
  std::string owner, name, branch;
};

// A record, or nothing for a manifest whose folder has no usable name.
Result<std::optional<ojson>> read_remote_skill(std::string path, const ScanContext& ctx) {
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string directory(manifest_dir(path));
  // A manifest at the root has no folder, so the repository's name stands in: `skill.md` in
  // `acme/tools` gets the key `acme/tools:tools`.
  if (directory.empty()) directory = ctx.name;
  auto folder = fsutil::skill_dir_name(directory);
  if (!folder) return std::optional<ojson>();
  scan::SkillMeta meta{*folder, ""};
  auto text = http::get_text(ctx.client, core::github_raw_url(ctx.owner, ctx.name, ctx.branch, path));
  // A rate limit is passed up and fails the whole repository, because discover_skills must tell a
  // limit from a repository without skills.
  if (text)
    meta = scan::read_skill_meta(*text, *folder);
  else if (text.error().kind == HubFailure::Kind::RateLimited)
    return fail(std::move(text.error()));
  // Any other failure still lists the skill, by its folder's name.
  ojson record = ojson::object();
  // The key holds the full directory while the fallback name is its last piece: `a/b/skill.md` in
  // `o/r` gives key `o/r:a/b` and name `b`.
  record["key"] = fmt::format("{}/{}:{}", ctx.owner, ctx.name, directory);
  record["name"] = std::move(meta.name);
  record["description"] = std::move(meta.description);
  record["directory"] = directory;
  record["readmeUrl"] = core::github_blob_url(ctx.owner, ctx.name, ctx.branch, path);
  record["repoOwner"] = ctx.owner;
  record["repoName"] = ctx.name;
  record["repoBranch"] = ctx.branch;
  return std::optional<ojson>(std::move(record));
}

// Enabled and fit to go into an address; the rest take no part, unasked.
bool takes_part(const ojson& repo) {
  const ojson* enabled = core::member(repo, "enabled");
  if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return false;
  const auto owner = core::member_text(repo, "owner"), name = core::member_text(repo, "name");
  return !owner.empty() && !name.empty() && repos::check_repo_address(owner, name, core::member_text(repo, "branch"));
}

}  // namespace

// Normalizes the entry itself, so a raw registry entry will do. One that takes no part gives an
// empty list rather than a failure.
Result<std::vector<ojson>> scan_repo(const ojson& entry, const http::Client& client) {
  const ojson repo = repos::normalize_repo(entry);
  if (!takes_part(repo)) return std::vector<ojson>{};
  const std::string owner = core::member_text(repo, "owner"), name = core::member_text(repo, "name");
  auto tree = TRY(http::fetch_repo_tree(client, owner, name, core::member_text(repo, "branch")));
  auto paths = http::manifest_paths(tree.tree);
  if (paths.size() > kManifestsPerRepo) paths.resize(kManifestsPerRepo);
  const ScanContext ctx{client, owner, name, tree.branch};
  auto outcomes = workers::run_bounded<std::optional<ojson>>(
      paths.size(), kParallelManifestReads, [&](std::size_t i) { return read_remote_skill(paths[i], ctx); });
  std::vector<ojson> records;
  for (auto& outcome : outcomes) {
    if (!outcome) return fail(std::move(outcome.error()));
    if (*outcome) records.push_back(std::move(**outcome));
  }
  return records;
}

Result<ojson> discover_skills(bool force) {
  const auto stored = registry::read_registry();
  std::vector<ojson> enabled;
  for (const auto& entry : stored.repos)
    if (ojson repo = repos::normalize_repo(entry); takes_part(repo)) enabled.push_back(std::move(repo));
  ojson out = ojson::object();
  if (enabled.empty()) {
    out["skills"] = ojson::array();
    out["cached"] = false;
    out["generatedAt"] = now_ms();
    return out;
  }
  // Built from the enabled repositories only, so enabling, disabling or changing the branch of one
  // misses the old cache, while reordering them does not.
  const std::string fingerprint = repos_fingerprint(enabled);
  // `force` skips only the reading of the cache; the fresh list is still written below.
  if (!force)
    if (auto cached = read_discover_cache(fingerprint)) {
      out["skills"] = ojson(std::move(cached->first));
      out["cached"] = true;
      out["generatedAt"] = cached->second;
      return out;
    }

  auto client = TRY(http::build_client());
  auto scans = workers::run_bounded<std::vector<ojson>>(enabled.size(), kParallelScans,
                                                        [&](std::size_t i) { return scan_repo(enabled[i], client); });
  std::vector<ojson> collected;
  bool any_scanned = false;
  std::optional<HubFailure> first_failure, first_rate_limit;
  for (auto& scan : scans) {
    if (scan) {
      any_scanned = true;
      for (auto& record : *scan) collected.push_back(std::move(record));
      continue;
    }
    if (!first_failure) first_failure = scan.error();
    if (!first_rate_limit && scan.error().kind == HubFailure::Kind::RateLimited) first_rate_limit = scan.error();
  }
  // With no repository read, an empty list would hide every skill for the
  // cache's hour; the failure is the honest answer, and nothing is kept.
  if (!any_scanned) return fail(first_rate_limit ? std::move(*first_rate_limit) : std::move(*first_failure));
  auto merged = merge_discovered(std::move(collected));
  // One repository without skills beside a rate-limited one ends here, so the empty list is not
  // cached.
  if (merged.empty() && first_rate_limit) return fail(std::move(*first_rate_limit));
  // Must come before the move below, which would leave an empty list to store.
  TRY(write_discover_cache(fingerprint, merged));
  out["skills"] = ojson(std::move(merged));
  out["cached"] = false;
  out["generatedAt"] = now_ms();
  return out;
}

}  // namespace skills_hub::discover
