// Whether a file may be written by putting a new one in its place. A writer
// that renames a fresh file over its target replaces whatever stands there:
// over a FIFO, a socket or a device node of the user's it would leave a
// regular file where that was. Such a target is refused, and left as it is.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace platform {

// What stands at `path` when it is not a regular file, in words: "directory",
// "FIFO", "socket", "character device", "block device", "file of unknown
// type". None when nothing stands there or it is a regular file. A symbolic
// link is followed to what it names (a dangling one names nothing yet).
std::optional<std::string> special_file_kind(const std::filesystem::path& path);

// The same for the entry itself, a link not followed: "symbolic link" for
// one. Fails only when the entry cannot be looked at ("stat {path}: {error}").
util::Result<std::optional<std::string>> special_entry_kind(const std::filesystem::path& path);

// Fails with "{path} is a {kind}, not a regular file" for such a target.
util::Status check_replaceable(const std::filesystem::path& path);

}  // namespace platform
