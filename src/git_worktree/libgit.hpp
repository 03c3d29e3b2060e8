// The libgit2 reads of the worktree commands. libgit2 declares a global type
// named like this folder's namespace, so its header stays inside libgit.cpp and
// these calls take and give plain values.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace worktree_libgit {

// A local branch of that name exists (any lookup failure: it does not).
bool local_branch_exists(const std::string& repo, const std::string& name);
// The remote names in their listed order; nothing when they cannot be listed.
std::optional<std::vector<std::string>> remote_names(const std::string& repo);
// The fetch address of "origin"; nothing without the remote or its address.
std::optional<std::string> origin_url(const std::string& repo);
// Every index entry of the folder's own repository is skip-worktree (an empty
// or unreadable index: false).
bool sparse_excludes_everything(const std::string& folder);
// The repository's common folder (shared by all its worktrees).
std::optional<std::string> common_dir(const std::string& repo);
// "refs/heads/<branch>" and `base` as commits: true when equal or when the base
// descends from the branch. Failures: "branch <b>: ...", "base <b>: ...".
util::Result<bool> branch_merged(const std::string& repo, const std::string& branch, const std::string& base);

}  // namespace worktree_libgit
