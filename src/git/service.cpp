/*
 * Puts the path guard in front of the git operations: the commands for one repository admit the
 * path and hand the guard's answer, not the caller's text, to the function that does the work. A
 * refused path returns the guard's failure before that function runs. The commands that take
 * several paths or levels, and the file colours, pass the guard on to their collector instead.
 */
#include "git/service.hpp"

#include "core/state.hpp"
#include "files/guard.hpp"
#include "git/diff.hpp"
#include "git/index.hpp"
#include "git/remote.hpp"
#include "util/utf8.hpp"

namespace git {

// The closure shares ownership of the database, so the guard may outlive its creator. A null
// database is accepted here and fails at each use.
Admit path_guard(std::shared_ptr<db::Db> db) {
  return [db = std::move(db)](const std::string& path) -> util::Result<std::filesystem::path> {
    if (!db) return util::fail(app::kDatabaseNotOpen);
    return files::ensure_allowed_path(path, *db);
  };
}

util::Result<GitStatus> git_status(const Admit& admit, const std::string& path) {
  auto admitted = TRY(admit(path));
  return read_status(admitted.string());
}

// A refused path is skipped rather than failing the call, so the answer may be shorter than
// `paths`.
std::vector<RepositorySummary> git_repository_summaries(const Admit& admit, const std::vector<std::string>& paths) {
  return collect_repository_summaries(paths, admit);
}

ColorMap git_file_colors(const Admit& admit, const std::string& path, const std::vector<std::string>& files) {
  return collect_file_colors(path, files, admit);
}

GitTreeStatus git_tree_status(const Admit& admit, const std::vector<GitTreeLevel>& levels) {
  return collect_tree_status(levels, admit);
}

util::Result<std::string> git_diff(const Admit& admit, const std::string& path, const std::string& file, bool staged) {
  auto admitted = TRY(admit(path));
  return collect_diff(admitted.string(), file, staged);
}

util::Status git_stage(const Admit& admit, const std::string& path, const std::vector<std::string>& files) {
  return stage_paths(TRY(admit(path)).string(), files);
}

util::Status git_unstage(const Admit& admit, const std::string& path, const std::vector<std::string>& files) {
  return unstage_paths(TRY(admit(path)).string(), files);
}

util::Status git_discard(const Admit& admit, const std::string& path, const std::vector<std::string>& files) {
  return discard_paths(TRY(admit(path)).string(), files);
}

util::Result<std::string> git_commit(const Admit& admit, const std::string& path, const std::string& message) {
  // Trimming serves this test only; commit_index gets the message as it was typed.
  if (util::trim_unicode_space(message).empty()) return util::fail("empty commit message");
  return commit_index(TRY(admit(path)).string(), message);
}

util::Result<std::vector<BranchInfo>> git_branches(const Admit& admit, const std::string& path) {
  return list_branches(TRY(admit(path)).string());
}

util::Status git_checkout(const Admit& admit, const std::string& path, const std::string& branch) {
  return checkout_branch(TRY(admit(path)).string(), branch);
}

util::Status git_create_branch(const Admit& admit, const std::string& path, const std::string& name) {
  // As with the commit message, the name is passed on untrimmed.
  if (util::trim_unicode_space(name).empty()) return util::fail("empty branch name");
  return create_branch(TRY(admit(path)).string(), name);
}

util::Status git_pull(const Admit& admit, const std::string& path) {
  return pull_fast_forward(TRY(admit(path)).string());
}

util::Status git_push(const Admit& admit, const std::string& path) {
  return push_current_branch(TRY(admit(path)).string());
}

}  // namespace git
