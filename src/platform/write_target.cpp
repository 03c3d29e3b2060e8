#include "platform/write_target.hpp"
#include "platform/quarantine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace platform {

std::optional<std::string> special_file_kind(const std::filesystem::path& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISCHR(st.st_mode)) return "character device";
  if (S_ISBLK(st.st_mode)) return "block device";
  return "file of unknown type";
}

util::Status check_replaceable(const std::filesystem::path& path) {
  if (auto kind = special_file_kind(path)) return util::fail(fmt::format("{} is a {}, not a regular file", path.string(), *kind));
  return {};
}

}  // namespace platform

// Moving aside what could not be read (platform/quarantine.hpp).
namespace platform::quarantine {

namespace {

std::filesystem::path aside_suffixed(const std::filesystem::path& path, std::string_view suffix) {
  auto out = path;
  out += std::string(suffix);
  return out;
}

bool aside_present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A rename that refuses an existing target, also on filesystems without
// the no-replace flag (a hard link refuses it the same way).
int aside_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::filesystem::path corrupted_name(const std::filesystem::path& path, std::int64_t ms) {
  return aside_suffixed(path, ".corrupted-" + std::to_string(std::max<std::int64_t>(0, ms)));
}

util::Result<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                               std::initializer_list<std::string_view> suffixes, std::int64_t ms) {
  std::vector<std::string_view> moving;
  for (auto suffix : suffixes)
    if (aside_present(aside_suffixed(path, suffix))) moving.push_back(suffix);
  // A clash can only come from another set moved aside in the same
  // millisecond or from a clock set back; a bounded walk forward finds a free name.
  for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
    const auto target = corrupted_name(path, ms);
    bool taken = false;
    for (auto suffix : suffixes) taken = taken || aside_present(aside_suffixed(target, suffix));
    if (taken) continue;
    std::vector<std::string_view> moved;
    int failure = 0;
    for (auto suffix : moving) {
      failure = aside_rename(aside_suffixed(path, suffix), aside_suffixed(target, suffix));
      if (failure != 0) break;
      moved.push_back(suffix);
    }
    if (failure == 0) return target;
    for (auto suffix : moved) (void)aside_rename(aside_suffixed(target, suffix), aside_suffixed(path, suffix));
    if (failure == EEXIST) continue;
    return util::fail(std::strerror(failure));
  }
  return util::fail(std::strerror(EEXIST));
}

}  // namespace platform::quarantine
