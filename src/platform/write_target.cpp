#include "platform/write_target.hpp"

#include <sys/stat.h>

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
