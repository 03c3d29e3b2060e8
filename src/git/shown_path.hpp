// Repository paths that are not UTF-8 reach the front end as text with U+FFFD
// in place of the bytes that are not; what it sends back names no file.
#pragma once
#include <string>

#include "util/result.hpp"

struct git_repository;

namespace git {

// The repository path of a changed file whose text the caller was shown:
// `shown` itself when it carries no U+FFFD or is itself a changed path, the
// one changed path shown as it, or `shown` as sent where none is. Where two
// changed paths are shown alike, "a name in {folder} is not valid UTF-8" for
// the folder whose entries they part at.
util::Result<std::string> changed_path_shown_as(git_repository* repo, const std::string& shown);

}  // namespace git
