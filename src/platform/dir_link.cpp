/*
 * Makes a symbolic link with symlink and answers errno as an error code; a shared atomic, read
 * before the system call, lets a test force the failure instead.
 */
#include "platform/dir_link.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {
std::atomic<int> forced_link_error{0};
}  // namespace

std::error_code create_dir_link(const std::filesystem::path& target, const std::filesystem::path& at) {
  if (int forced = forced_link_error.load()) return {forced, std::generic_category()};
  if (::symlink(target.c_str(), at.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

void fail_dir_links_for_tests(int error) { forced_link_error.store(error); }

}  // namespace platform
