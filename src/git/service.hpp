// The bodies of the git commands, for the desktop dispatcher and the remote one
// alike: each admits its paths through the path guard first and then works on
// the path the guard answers. The read-only ones, pull and push block for long;
// callers run them on the runtime's blocking pool.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "git/branches.hpp"
#include "git/status.hpp"
#include "git/tree.hpp"

namespace db { class Db; }

namespace git {

// files::ensure_allowed_path over the application database.
Admit path_guard(std::shared_ptr<db::Db> db);

util::Result<GitStatus> git_status(const Admit& admit, const std::string& path);
std::vector<RepositorySummary> git_repository_summaries(const Admit& admit, const std::vector<std::string>& paths);
ColorMap git_file_colors(const Admit& admit, const std::string& path, const std::vector<std::string>& files);
GitTreeStatus git_tree_status(const Admit& admit, const std::vector<GitTreeLevel>& levels);
util::Result<std::string> git_diff(const Admit& admit, const std::string& path, const std::string& file, bool staged);

util::Status git_stage(const Admit& admit, const std::string& path, const std::vector<std::string>& files);
util::Status git_unstage(const Admit& admit, const std::string& path, const std::vector<std::string>& files);
util::Status git_discard(const Admit& admit, const std::string& path, const std::vector<std::string>& files);
// The message test comes before the guard, as it comes before the repository.
util::Result<std::string> git_commit(const Admit& admit, const std::string& path, const std::string& message);
util::Result<std::vector<BranchInfo>> git_branches(const Admit& admit, const std::string& path);
util::Status git_checkout(const Admit& admit, const std::string& path, const std::string& branch);
util::Status git_create_branch(const Admit& admit, const std::string& path, const std::string& name);
util::Status git_pull(const Admit& admit, const std::string& path);
util::Status git_push(const Admit& admit, const std::string& path);

}  // namespace git
