// The patch text of one repository's staged or unstaged changes, cut off with
// a notice once it would grow past 2 MiB.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace git {

inline constexpr std::size_t MAX_DIFF_TEXT_BYTES = 2'097'152;
inline constexpr std::string_view kDiffTruncatedNotice = "[... diff truncated: file too large to preview ...]\n";
inline constexpr std::string_view kNulInText = "data contained a nul byte that could not be represented as a string";

// The work of git_diff on a path the caller has already admitted. `file` is the
// one pathspec entry (empty narrows nothing); staged: HEAD against the index,
// else the index against the working tree with untracked files.
util::Result<std::string> collect_diff(const std::string& path, const std::string& file, bool staged);

}  // namespace git
