// The path of a libgit2 status entry, for the files that read status lists.
#pragma once
#include <git2.h>

#include <string>

namespace git {

// The entry's repository path as its bytes (they need not be text); empty
// when it has none.
inline std::string entry_raw_path(const git_status_entry* entry) {
  const git_diff_delta* delta = entry->head_to_index ? entry->head_to_index : entry->index_to_workdir;
  const char* path = delta ? delta->old_file.path : nullptr;
  return path ? std::string(path) : std::string();
}

}  // namespace git
