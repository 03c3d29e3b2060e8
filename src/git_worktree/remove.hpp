// Removing a linked worktree (and its branch on request), and whether a branch
// is merged into a base.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "git_worktree/create.hpp"
#include "util/result.hpp"

namespace git_worktree {

struct WorktreeRemoveResult {
  bool orphan_directory = false;
  bool branch_deleted = false;
  std::optional<std::string> branch_kept_reason;
};
nlohmann::ordered_json to_json(const WorktreeRemoveResult& r);

util::Result<WorktreeRemoveResult> git_worktree_remove(const Admit& admit, const std::string& repo_path,
                                                       const std::string& worktree_path,
                                                       const std::optional<std::string>& branch, bool delete_branch);

// True when `base` is the branch's commit or descends from it.
util::Result<bool> git_branch_merged(const Admit& admit, const std::string& repo_path, const std::string& branch,
                                     const std::string& base);

}  // namespace git_worktree
