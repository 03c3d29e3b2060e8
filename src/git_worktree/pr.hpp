// What a pull-request reference points to, before a worktree is made for it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "git_worktree/create.hpp"
#include "util/result.hpp"

namespace git_worktree {

std::optional<std::uint64_t> parse_pr_input(std::string_view input);
std::optional<std::string> github_repo_from_remote(std::string_view url);

struct GhPrView {
  std::optional<std::string> title, author, state;
  std::optional<std::uint64_t> additions, deletions;
};
// Nothing when the text is not a readable answer (repeated keys, wrong types).
std::optional<GhPrView> parse_gh_pr_view(std::string_view json);

struct PrPreview {
  std::uint64_t number = 0;
  std::string repo;
  bool degraded = true;
  GhPrView details;
  bool branch_conflict = false;
  bool dir_conflict = false;
};
nlohmann::ordered_json to_json(const PrPreview& p);

util::Result<PrPreview> git_resolve_pr(const Admit& admit, const std::string& repo_path, const std::string& input,
                                       const std::string& suggested_branch, const std::string& worktree_path);

}  // namespace git_worktree
