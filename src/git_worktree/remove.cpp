/*
 * Removes a linked worktree, on request with its branch, and answers whether a branch is merged.
 * Git tries the removal first; only when it fails is the folder deleted directly, and only after
 * linked_worktree_of has tied it to this repository. The branch comes last, because git refuses to
 * delete one that is still checked out in a worktree. The repository path passes the caller's
 * admission before the repository is opened.
 */
#include "git_worktree/remove.hpp"


#include "engine/run/child.hpp"
#include "git/repo.hpp"
#include "git_worktree/libgit.hpp"
#include "platform/file_read.hpp"
#include "util/json_member.hpp"
#include "util/path_inside.hpp"
#include "util/utf8.hpp"

namespace git_worktree {

nlohmann::ordered_json to_json(const WorktreeRemoveResult& r) {
  nlohmann::ordered_json j;
  j["orphanDirectory"] = r.orphan_directory;
  j["branchDeleted"] = r.branch_deleted;
  util::set_if_present(j, "branchKeptReason", r.branch_kept_reason);
  return j;
}

namespace {

// A folder the direct deletion may take: a linked worktree of this repository,
// either listed by git (never the first, the main working tree) or an orphan
// whose ".git" file still points into this repository's worktrees/ folder.
bool linked_worktree_of(const std::string& repo_dir, const std::string& folder) {
  if (auto list = list_worktrees(repo_dir)) {
    for (std::size_t i = 1; i < list->size(); ++i)
      if (same_path((*list)[i].path, folder)) return true;
  }
  auto common = worktree_libgit::common_dir(repo_dir);
  if (!common) return false;
  std::error_code ec;
  fs::path dot_git = fs::path(folder) / ".git";
  // symlink_status does not follow links, so a ".git" that is a link is refused, as is the ".git"
  // folder of an ordinary main working tree.
  if (!fs::is_regular_file(fs::symlink_status(dot_git, ec))) return false;
  // The folder is the caller's word: its ".git" is read as what the open finds,
  // and only as far as a "gitdir:" line can reach.
  auto text = platform::file_read::read_capped(dot_git, 64 * 1024, platform::file_read::Links::Refuse);
  if (!text) return false;
  std::string line = text->substr(0, text->find('\n'));
  if (!line.starts_with("gitdir: ")) return false;
  fs::path target = util::trim_unicode_space(line.substr(8));
  // A relative target is meant from the worktree's folder, not from the current folder of the
  // process.
  if (target.is_relative()) target = fs::path(folder) / target;
  // Both sides are resolved before the comparison, so ".." and links do not distort it. The weak
  // form also accepts a target whose last parts no longer exist, as after a prune.
  auto worktrees = fs::weakly_canonical(fs::path(*common) / "worktrees", ec);
  if (ec) return false;
  auto resolved = fs::weakly_canonical(target, ec);
  if (ec) return false;
  // With the common folder /r/.git, a target of /r/.git/worktrees/x passes, while
  // /r/.git/worktrees itself and /s/.git/worktrees/x do not.
  return resolved != worktrees && util::path_inside(resolved, worktrees);
}

}  // namespace

util::Result<WorktreeRemoveResult> git_worktree_remove(const Admit& admit, const std::string& repo_path,
                                                       const std::string& worktree_path,
                                                       const std::optional<std::string>& branch, bool delete_branch) {
  auto admitted = admit(repo_path);
  if (!admitted) return util::fail(admitted.error());
  const std::string repo_dir = admitted->string();
  if (!git::open_repo(repo_dir)) return util::fail("NOT_A_REPO");

  WorktreeRemoveResult result;
  // --end-of-options makes git take a path that starts with a dash as a path; --force also removes
  // a worktree with changed or untracked files.
  auto removed = run_git(repo_dir, {"worktree", "remove", "--force", "--end-of-options", worktree_path});
  if (!removed) return util::fail(removed.error());
  if (removed->status != 0) {
    std::error_code ec;
    if (!fs::is_directory(worktree_path, ec) || !linked_worktree_of(repo_dir, worktree_path))
      return util::fail(stderr_summary(removed->stderr_text));
    if (auto err = engine::remove_path_nofollow(worktree_path))
      return util::fail("remove " + worktree_path + ": " + err.message());
    (void)run_git(repo_dir, {"worktree", "prune"});
    // Marks the direct deletion. The prune before it clears git's record of the vanished folder,
    // and its outcome is ignored.
    result.orphan_directory = true;
  }

  if (delete_branch && branch && !util::trim_unicode_space(*branch).empty()) {
    // -d refuses a branch that git does not consider merged. Any non-zero exit leads on to -D, so
    // unmerged commits alone do not keep the branch.
    auto safe = run_git(repo_dir, {"branch", "-d", "--end-of-options", *branch});
    if (!safe) return util::fail(safe.error());
    if (safe->status == 0) {
      result.branch_deleted = true;
    } else {
      auto forced = run_git(repo_dir, {"branch", "-D", "--end-of-options", *branch});
      if (!forced) return util::fail(forced.error());
      if (forced->status == 0)
        result.branch_deleted = true;
      else
        result.branch_kept_reason = forced->stderr_text.find("checked out") != std::string::npos
                                        ? "checked_out_elsewhere"
                                        : "unknown";
    }
  }
  return result;
}

util::Result<bool> git_branch_merged(const Admit& admit, const std::string& repo_path, const std::string& branch,
                                     const std::string& base) {
  auto admitted = admit(repo_path);
  if (!admitted) return util::fail(admitted.error());
  return worktree_libgit::branch_merged(admitted->string(), branch, base);
}

}  // namespace git_worktree
