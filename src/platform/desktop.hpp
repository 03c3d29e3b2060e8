// Desktop integration that the Parts ask of the Windows shell, over GIO.
#pragma once
#include <filesystem>

#include "util/result.hpp"

namespace platform::desktop {

// Moves a file or folder to the user's trash, following the freedesktop trash
// specification (the home's file system into $XDG_DATA_HOME/Trash, other mounts
// into $topdir/.Trash-$uid), so it can be restored from there. The failure is
// GIO's own message.
util::Status trash(const std::filesystem::path& path);

}  // namespace platform::desktop
