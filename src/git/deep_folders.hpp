// Folders nested deeper than libgit2 walks a working tree. The library gives
// up the whole status scan at the first one; the scan is run again with them
// left out, so one deep folder does not hide every other change.
#pragma once
#include <cstddef>
#include <functional>
#include <string_view>

struct git_repository;

namespace git {

// How many levels below the working directory libgit2 enters a folder: one
// at this depth ends its walk with "directory nesting too deep".
inline constexpr std::size_t kDeepestWalkedFolder = 100;

// Whether the last libgit2 failure of this thread is that walk giving up.
bool walk_failed_too_deep();

// Leaves every folder at kDeepestWalkedFolder levels out of the scans of this
// repository object (a rule held in memory, never written) and names on
// standard error those found outside ignored folders and nested repositories.
// False when the repository has no working directory or the rule is refused.
bool leave_out_deep_folders(git_repository* repo);

// Whether a repository path lies in a folder kDeepestWalkedFolder levels
// down or deeper, where no scan of the working tree reaches.
bool nested_too_deep(std::string_view path);

// Runs `scan`, a status scan of `repo` that answers whether it succeeded.
// Where the library gave up on a folder nested too deep, the deep folders are
// left out (leave_out_deep_folders) and the scan runs again; where tracked
// files lie in them, the library still enters them, so it runs once more with
// the repository's index swapped, for that scan only, for a copy in memory
// without those entries (each named on standard error). That scan is called
// with `trimmed` true: it must not refresh the index from disk, and must drop
// the rows nested_too_deep (the left-out entries show there as deletions).
bool scan_leaving_out_deep_folders(git_repository* repo, const std::function<bool(bool trimmed)>& scan);

}  // namespace git
