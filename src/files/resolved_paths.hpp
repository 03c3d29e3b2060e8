// Many paths resolved at once: those that resolve, in order.
#pragma once
#include <filesystem>
#include <vector>

namespace files {

// `resolve_path` of each; a path that does not resolve is left out.
std::vector<std::filesystem::path> resolved_paths(const std::vector<std::filesystem::path>& paths);

}  // namespace files
