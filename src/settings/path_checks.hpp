// Checks for paths a user types into the settings before a program is started
// from them or a folder is handed to an agent.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace settings {

// A program: absolute, existing (links resolved), not in a temporary folder.
// Answers the canonical path; "empty path", "<text>: not an absolute path",
// "<text>: cannot resolve (<reason>)" or the temporary-folder message.
util::Result<std::filesystem::path> validate_program_path(std::string_view text);

// The Codex home folder: "~" and "~/..." expanded, absolute, a folder when it
// exists (then canonical), not in a temporary folder. It need not exist yet.
util::Result<std::filesystem::path> validate_codex_home(std::string_view text);
// The same with the user's home folder given (none: it cannot be determined).
util::Result<std::filesystem::path> validate_codex_home(std::string_view text,
                                                        const std::optional<std::filesystem::path>& home);

// Refuses paths under /tmp, /var/folders, /private/tmp and /private/var/folders,
// compared by components. `kind` is "binaries" or "homes".
util::Status reject_temp_location(const std::filesystem::path& path, std::string_view kind);

}  // namespace settings
