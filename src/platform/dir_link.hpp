// Directory links: a symbolic link standing for a folder elsewhere, which the
// skills hub places in agents' skill folders. Linux has no junctions, so a
// link here is always a symbolic link.
#pragma once
#include <filesystem>
#include <system_error>

namespace platform {

// A symbolic link at `at` naming `target`; the errno of the failure, else none.
std::error_code create_dir_link(const std::filesystem::path& target, const std::filesystem::path& at);

// Tests: while set to a non-zero errno, create_dir_link makes nothing and
// fails with it, as on a system where links cannot be made. 0 restores it.
void fail_dir_links_for_tests(int error);

}  // namespace platform
