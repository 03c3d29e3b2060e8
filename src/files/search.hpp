// Text search over a workspace for the search panel: the lines that hold a
// query, without regard to case, walking with fixed skip rules (no ignore files).
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace db { class Db; }

namespace files {

namespace fs = std::filesystem;

inline constexpr std::size_t kHitLimit = 200;
inline constexpr std::uint64_t kSearchFileLimit = 4'194'304;  // inclusive
inline constexpr std::size_t kHitTextChars = 200;

struct SearchHit {
  std::string path;        // the root as the guard resolved it, joined with the names below it
  std::uint64_t line = 0;  // from 1
  std::string text;        // trimmed, at most kHitTextChars scalar values
};

// The walk below `root`: a stack of folders, each folder's files searched in
// listing order before the folders it holds. Only regular files are read; a link
// is read only when its target is a regular file within the size limit whose
// canonical path lies under one of `roots`.
std::vector<SearchHit> search_files(const fs::path& root, std::string_view query, const std::vector<fs::path>& roots);

// The command's worker: the root set read once, the guard, then the search.
util::Result<std::vector<SearchHit>> search_text(db::Db& db, std::string_view path, std::string_view query);

}  // namespace files
