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

// Where `path` leads, whether it exists or not: each name is looked up in turn
// the way the kernel walks a path (links followed, their targets walked in
// their place, ".." taken from the folder reached so far); from the first name
// that does not exist on, the rest is taken by its text, where ".." cancels the
// name before it. So the answer is the nearest existing ancestor resolved, with
// the missing names below it, and a tool that creates the missing folders one
// by one lands exactly there. Fails only on a loop of links.
util::Result<std::filesystem::path> resolve_nearest(const std::filesystem::path& path);

}  // namespace files
