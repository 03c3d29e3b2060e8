// The added and removed lines of git_status's rows: staged rows by the
// library's diff of HEAD with the index, unstaged and untracked rows read on
// the call's crew, compared raw where no attribute or conversion applies, and
// kept for the next call on the same tree. Internal to git/: read_status is
// its one caller.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "git/status.hpp"
#include "git/status_crew.hpp"

struct git_repository;
struct git_index;

namespace git {

// The counts of the staged rows: HEAD's tree against the index.
void count_staged(git_repository* repo, git_index* index, std::vector<GitFileEntry>& rows);

// The counts of the unstaged and untracked rows (`untracked_regular`: for
// each untracked row, whether the scan's lstat() found a regular file). The
// crew is made here where the files are many and the call has none.
void count_worktree(git_repository* repo, git_index* index, GitStatus& status,
                    const std::vector<bool>& untracked_regular, const std::string& path, std::optional<Crew>& crew);

}  // namespace git
