/*
 * Shows a skill's manifest straight from its repository, without installing it, and passes
 * searches on with a client of their own. The manifest query cleans and checks its inputs first,
 * then fetches the tree, picks the manifest's path in it and downloads that file, so bad input
 * costs no request and an unknown skill no download. The first step that fails ends the query with
 * its error.
 */
#include "skills_hub/remote.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "skills_hub/discover.hpp"
#include "skills_hub/repos.hpp"
#include "skills_hub/scan.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/target_sync.hpp"
#include "skills_hub/values.hpp"
#include "util/utf8.hpp"

namespace skills_hub::discover {

namespace {

// The manifest a directory names in the tree: its own folder's, else the one
// manifest of a repository that holds nothing but a root skill.
std::optional<std::string> remote_manifest_path(const std::vector<ojson>& tree, std::string_view directory) {
  if (auto folder = find_dir_by_name(tree, directory)) return *folder + "/SKILL.md";
  auto manifests = http::manifest_paths(tree);
  // A tree whose only manifest is at the top serves whatever directory name was asked for; with a
  // second manifest, or the only one in a subfolder, the answer is none.
  if (manifests.size() == 1 && manifest_dir(manifests.front()).empty()) return manifests.front();
  return std::nullopt;
}

}  // namespace

std::string normalize_directory(std::string_view text) {
  std::string out = util::trim_unicode_space(text);
  std::replace(out.begin(), out.end(), ':', '-');
  return out;
}

Result<ojson> remote_skill_content(std::string_view owner_text, std::string_view name_text,
                                   std::string_view branch_text, std::string_view directory_text) {
  const std::string owner = util::trim_unicode_space(owner_text), name = util::trim_unicode_space(name_text);
  // The branch is not trimmed: only an empty one becomes main, and one with spaces fails the
  // address check.
  const std::string branch = branch_text.empty() ? std::string("main") : std::string(branch_text);
  const std::string directory = normalize_directory(directory_text);
  if (owner.empty() || name.empty() || directory.empty())
    return fail(HubFailure::coded("invalid_input", "Missing skill or repository information"));
  // All three go into request addresses as they are.
  TRY(repos::check_repo_address(owner, name, branch));

  auto client = TRY(http::build_client());
  auto tree = TRY(http::fetch_repo_tree(client, owner, name, branch));
  auto path = remote_manifest_path(tree.tree, directory);
  if (!path)
    return fail(HubFailure::coded("not_found", fmt::format("No SKILL.md for \"{}\" in {}/{}", directory, owner, name)));
  // From here on the branch named by the tree result is used, so the addresses match the tree in
  // which the path was found.
  const std::string bytes = TRY(http::get_bytes(client, core::github_raw_url(owner, name, tree.branch, *path)));
  const auto meta = scan::read_skill_meta(util::lossy_utf8(bytes), directory);

  std::string_view folder = manifest_dir(*path);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // The limit counts raw bytes, so the cut comes before decoding and may split a character, which
  // is left to lossy_utf8. Name and description were read from the full text.
  const std::size_t cut = std::min(bytes.size(), target_sync::kSkillContentLimit);
  ojson out = ojson::object();
  out["name"] = meta.name;
  out["description"] = meta.description;
  out["directory"] = std::string(folder);
  out["path"] = *path;
  out["url"] = core::github_blob_url(owner, name, tree.branch, *path);
  out["repoUrl"] = fmt::format("{}/{}/{}", services().github_web_base, owner, name);
  out["markdown"] = util::lossy_utf8(std::string_view(bytes).substr(0, cut));
  out["truncated"] = bytes.size() > target_sync::kSkillContentLimit;
  out["branch"] = tree.branch;
  return out;
}

}  // namespace skills_hub::discover

namespace skills_hub::updates_popular {

Result<ojson> search(std::string_view query, double limit, double offset) {
  auto client = TRY(http::build_client());
  return search_skills(client, query, limit, offset);
}

}  // namespace skills_hub::updates_popular
