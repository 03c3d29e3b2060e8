#include "platform/write_target.hpp"
#include "platform/quarantine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace platform {

namespace {

std::string kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISLNK(mode)) return "symbolic link";
  return "file of unknown type";
}

}  // namespace

std::optional<std::string> special_file_kind(const std::filesystem::path& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return kind_of_mode(st.st_mode);
}

util::Result<std::optional<std::string>> special_entry_kind(const std::filesystem::path& path) {
  struct ::stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return util::fail(fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
  }
  if (S_ISREG(st.st_mode)) return std::optional<std::string>();
  return std::optional<std::string>(kind_of_mode(st.st_mode));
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

namespace {

bool aside_taken(const std::filesystem::path& target, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&target](std::string_view suffix) { return aside_present(aside_suffixed(target, suffix)); });
}

// The largest time any corrupted name of `path` in its folder carries, with
// whatever follows it; -1 when there is none.
std::int64_t aside_latest_taken(const std::filesystem::path& path) {
  const auto prefix = path.filename().string() + ".corrupted-";
  std::int64_t latest = -1;
  std::error_code ec;
  auto folder = path.parent_path();
  if (folder.empty()) folder = ".";
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::int64_t ms = 0;
    std::size_t at = prefix.size();
    bool digits = false;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && ms < (INT64_MAX - 9) / 10) {
      ms = ms * 10 + (name[at++] - '0');
      digits = true;
    }
    if (digits) latest = std::max(latest, ms);
  }
  return latest;
}

}  // namespace

std::int64_t free_corrupted_time(const std::filesystem::path& path, std::initializer_list<std::string_view> suffixes,
                                 std::int64_t ms) {
  ms = std::max<std::int64_t>(0, ms);
  // A clash can only come from another set moved aside in the same
  // millisecond or from a clock set back: a short walk forward finds a free
  // name. Past that, the folder says which times are taken at all.
  for (int attempt = 0; attempt < 64; ++attempt, ++ms)
    if (!aside_taken(corrupted_name(path, ms), suffixes)) return ms;
  ms = std::max(ms, aside_latest_taken(path) + 1);
  while (aside_taken(corrupted_name(path, ms), suffixes)) ++ms;
  return ms;
}

util::Result<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                               std::initializer_list<std::string_view> suffixes, std::int64_t ms) {
  std::vector<std::string_view> moving;
  for (auto suffix : suffixes)
    if (aside_present(aside_suffixed(path, suffix))) moving.push_back(suffix);
  // A name another process takes between the look and the move sends the set
  // on to the next free one.
  for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
    ms = free_corrupted_time(path, suffixes, ms);
    const auto target = corrupted_name(path, ms);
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
