// A working-tree status walked by folder descriptors: each folder the index
// holds files in is listed once and its files are stat()ed by their names in
// it, where the library resolves every entry's full path; untracked folders
// are listed, their files taken from the listing's kinds without a stat().
// Only the common shape is taken: what the walk does not decide as the
// library would is left to the library, a name or the whole tree.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct git_repository;
struct git_index;

namespace git {

struct TrackedChange {
  std::string path;
  unsigned bits = 0;  // GIT_STATUS_WT_MODIFIED or GIT_STATUS_WT_DELETED
};

// A name on disk that the index holds nothing at or under, a file or a
// folder, with the kind its folder's listing gave.
struct UnindexedName {
  std::string path;
  unsigned char type = 0;  // a dirent d_type
};

struct TrackedWalk {
  std::vector<TrackedChange> changes;  // in path order
  std::vector<UnindexedName> unindexed;  // in path order
  // The indexed folders ("" the root) and, for each, whether its listing
  // held a .gitignore and of what kind (a d_type; -1 for none).
  std::vector<std::pair<std::string, int>> folders;
};

// An untracked row: its path ("name/" for a nested repository) and whether
// the listing found a regular file.
struct UntrackedFile {
  std::string path;
  bool regular = false;
};

struct UntrackedListing {
  std::vector<UntrackedFile> files;
  // The unindexed names left for the library to judge.
  std::vector<std::string> declined;
};

// Runs work(k) for every k below the thread count it was made for, on that
// many threads, and answers once all have finished.
using SpreadWork = std::function<void(const std::function<void(std::size_t)>& work)>;

// Nothing where the walk cannot answer exactly as the library's status of
// the working tree against `index` would: a conflict, an entry flagged
// assume-unchanged, skip-worktree or intent-to-add, a submodule or an odd
// mode, a case-insensitive or link-less repository, core.ignorestat, a
// tracked name that is no longer of its kind on disk (a folder, a link or a
// FIFO where a file was), a tracked folder holding a .git, a folder that
// will not open or list, a tree nested about as deep as the library gives up.
std::optional<TrackedWalk> walk_tracked(git_repository* repo, git_index* index, std::size_t threads,
                                        const SpreadWork& spread);

// The untracked files under the unindexed names, listed without a stat()
// of each and judged by the ignore rules as the library applies them: the
// .gitignore of every folder, .git/info/exclude and the global ignore file.
// A name is declined where a rule that applies to it is of a kind this
// reader does not take (a negation, an escape, a bracket, "**", spaces, a
// carriage return), where the library's two ways of judging a folder (by its
// path, and by its name below its parent) disagree, or where a folder will
// not list. Where a rule matches an indexed folder, every name is declined.
UntrackedListing list_untracked(git_repository* repo, const TrackedWalk& walk);

}  // namespace git
