// Desktop integration that the Parts ask of the Windows shell, over GIO.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace platform::desktop {

// Moves a file or folder to the user's trash, following the freedesktop trash
// specification (the home's file system into $XDG_DATA_HOME/Trash, other mounts
// into $topdir/.Trash-$uid), so it can be restored from there. The failure is
// GIO's own message.
util::Status trash(const std::filesystem::path& path);

// A local path as a file:// URI, every byte but the unreserved ones and "/"
// percent-encoded, so blanks and quotes cannot break a caller's quoting.
std::string file_uri(const std::filesystem::path& path);

// Where program icons are looked for; tests give their own folders.
struct IconSearch {
  std::vector<std::filesystem::path> application_dirs;  // .../applications, in order
  std::vector<std::filesystem::path> icon_dirs;         // .../icons, in order (hicolor below each)
  std::vector<std::filesystem::path> pixmap_dirs;       // /usr/share/pixmaps
  std::string path_var;                                 // PATH for bare program names
};
// From $XDG_DATA_HOME, $XDG_DATA_DIRS, HOME and PATH of the child environment.
IconSearch default_icon_search();

// The PNG bytes of a program's icon: the desktop entry of the canonical program
// (a .desktop file given directly is its own entry) whose TryExec or Exec program
// is the same file, and of its Icon an absolute PNG file, else hicolor apps/<name>.png
// at 256, 128, 64, 48 and 32, else pixmaps/<name>.png. Anything that is not a
// PNG by its signature (an SVG included) answers none.
std::optional<std::string> program_icon_png(const std::filesystem::path& program, const IconSearch& search);

}  // namespace platform::desktop
