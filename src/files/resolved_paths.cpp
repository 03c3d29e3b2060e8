/*
 * Keeps only the successes of resolve_path, so an index into the result need not match the input.
 */
#include "files/resolved_paths.hpp"

#include "files/resolve_path.hpp"

namespace files {

std::vector<std::filesystem::path> resolved_paths(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> out;
  for (auto& p : paths)
    if (auto r = resolve_path(p)) out.push_back(std::move(*r));
  return out;
}

}  // namespace files
