// Changes to a repository's index, working files and history: staging,
// unstaging, discarding and committing. Each works on a folder the caller has
// already admitted and finishes before it answers.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace git {

// The rule every listed repository path passes before libgit2 sees it by name:
// the path to hand over ("\" made "/"), or the refusal. A NUL byte anywhere is
// refused with kNulInText.
util::Result<std::string> checked_repo_path(std::string_view path);
// Any other text handed to libgit2 (a message, a branch name).
util::Status no_nul(std::string_view text);

util::Status stage_paths(const std::string& folder, const std::vector<std::string>& files);
util::Status unstage_paths(const std::string& folder, const std::vector<std::string>& files);
util::Status discard_paths(const std::string& folder, const std::vector<std::string>& files);
// The message is trimmed here; answers the new commit's id.
util::Result<std::string> commit_index(const std::string& folder, std::string_view message);

}  // namespace git
