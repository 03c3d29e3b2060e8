// What the tests of the writing commands share: libgit2 kept away from the
// user's own configuration, and small readers of what git reports.
#pragma once
#include <filesystem>
#include <string>

namespace gittest {

// Points libgit2's global, XDG and system configuration (and with them
// ~/.ssh/known_hosts) at `home`, an otherwise empty folder.
void isolate_libgit2(const std::filesystem::path& home);

std::string read_bytes(const std::filesystem::path& file);

// `git <args>` output without its final line end.
std::string git_line(const std::filesystem::path& repo, const std::vector<std::string>& args);

}  // namespace gittest
