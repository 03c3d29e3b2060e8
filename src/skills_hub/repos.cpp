/*
 * Manages the repository list inside the registry and decides which owner, name and branch texts
 * may go into addresses. Adding and removing both go through rewrite_without, which filters the
 * list by the lower-cased key, writes it under the hub lock and then deletes the discovery cache.
 * An added entry first displaces its older namesakes, so adding a repository again with another
 * branch replaces the branch.
 */
#include "skills_hub/repos.hpp"

#include <nlohmann/json.hpp>

#include "skills_hub/home.hpp"
#include "skills_hub/registry.hpp"
#include "skills_hub/values.hpp"
#include "util/lowercase.hpp"
#include "util/utf8.hpp"

namespace skills_hub::repos {

namespace {

using ojson = nlohmann::ordered_json;

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string stored_key(const ojson& entry) {
  return repo_key(core::member_text(entry, "owner"), core::member_text(entry, "name"));
}

// Rewrites the repository list without the entries of `key`, plus `added`
// when given, then drops the discovery cache that was made for the old list.
Status rewrite_without(const std::string& key, const ojson* added) {
  {
    // Read, filter and write share one lock, so a change made by another process is not
    // overwritten. The block ends before the cache is touched.
    auto lock = TRY(registry::lock_hub());
    auto reg = TRY(registry::read_registry_for_update());
    std::vector<ojson> kept;
    for (auto& entry : reg.repos)
      if (stored_key(entry) != key) kept.push_back(std::move(entry));
    if (added) kept.push_back(*added);
    TRY(registry::write_registry(kept, reg.skills));
  }
  std::error_code ignored;
  // A cache that does not exist or cannot be deleted is no reason to fail, as the registry is
  // already written.
  fs::remove(discover_cache_path(), ignored);
  return {};
}

}  // namespace

std::vector<ojson> list_repos() { return registry::read_registry().repos; }

ojson normalize_repo(const ojson& value) {
  std::string branch = util::trim_unicode_space(core::member_text(value, "branch"));
  // Only these four fields are carried over; others in the input are dropped.
  ojson out = ojson::object();
  out["owner"] = util::trim_unicode_space(core::member_text(value, "owner"));
  out["name"] = util::trim_unicode_space(core::member_text(value, "name"));
  out["branch"] = branch.empty() ? std::string("main") : branch;
  out["enabled"] = is_enabled(value);
  return out;
}

bool is_enabled(const ojson& entry) {
  const ojson* enabled = core::member(entry, "enabled");
  // The text "false" or the number 0 therefore counts as enabled.
  return !(enabled && enabled->is_boolean() && !enabled->get<bool>());
}

bool is_valid_repo_segment(std::string_view text) {
  // Slashes and leading dots are refused, so ".." and a branch such as "feature/x" do not pass.
  if (text.empty() || text.size() > 100 || !is_ascii_alnum(text[0])) return false;
  for (char c : text.substr(1))
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

Status check_repo_address(std::string_view owner, std::string_view name, std::string_view branch) {
  if (!is_valid_repo_segment(owner) || !is_valid_repo_segment(name))
    return fail(HubFailure::coded("invalid_input", std::string(kBadOwnerOrName)));
  if (!is_valid_repo_segment(branch)) return fail(HubFailure::coded("invalid_input", std::string(kBadBranch)));
  return {};
}

std::string repo_key(std::string_view owner, std::string_view name) {
  std::string key(owner);
  key += '/';
  key += name;
  return util::to_lower_full(key);
}

Result<ojson> add_repo(const ojson& repo) {
  ojson entry = normalize_repo(repo);
  // References into entry, so it must not be moved or given new keys before rewrite_without is
  // done with it.
  const auto& owner = entry["owner"].get_ref<const std::string&>();
  const auto& name = entry["name"].get_ref<const std::string&>();
  if (owner.empty() || name.empty()) return fail(HubFailure::internal("Repository owner and name are required"));
  if (!is_valid_repo_segment(owner) || !is_valid_repo_segment(name))
    return fail(HubFailure::internal(std::string(kBadOwnerOrName)));
  if (!is_valid_repo_segment(entry["branch"].get_ref<const std::string&>()))
    return fail(HubFailure::internal(std::string(kBadBranch)));
  TRY(rewrite_without(repo_key(owner, name), &entry));
  ojson out = ojson::object();
  out["ok"] = true;
  out["repo"] = std::move(entry);
  return out;
}

Result<ojson> remove_repo(std::string_view owner, std::string_view name) {
  // No address check here, so a stored entry with an unusable name can still be removed.
  TRY(rewrite_without(repo_key(owner, name), nullptr));
  return ojson{{"ok", true}};
}

}  // namespace skills_hub::repos
