// Path resolution shared by every confinement test.
#pragma once
#include <filesystem>

#include "util/result.hpp"

namespace files {

// The canonical form of `path` (absolute, every link followed; relative input
// against the working directory). A path whose last name does not exist
// resolves through its canonical parent with that name appended; anything
// else that cannot be canonicalised fails with "cannot resolve {path}" or
// "cannot resolve {parent}: {error}". Touches no database.
util::Result<std::filesystem::path> resolve_path(const std::filesystem::path& path);

}  // namespace files
