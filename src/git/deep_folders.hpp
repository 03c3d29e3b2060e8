// Folders nested deeper than libgit2 walks a working tree. The library gives
// up the whole status scan at the first one; the scan is run again with them
// left out, so one deep folder does not hide every other change.
#pragma once
#include <cstddef>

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

}  // namespace git
