// Interim version: temporary sibling and rename. Hardened later.
#include "settings/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

namespace settings {

namespace fs = std::filesystem;

util::Status write_bytes_atomic(const fs::path& path, std::string_view bytes, AtomicWriteOptions options) {
  std::random_device rd;
  auto tmp = path;
  tmp += ".tmp-" + std::to_string(rd()) + std::to_string(rd());
  mode_t mode = options.owner_only ? 0600 : 0644;
  struct ::stat st;
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return util::fail("write temp file: " + std::string(std::strerror(errno)));
  ::fchmod(fd, mode);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return util::fail("write temp file: " + std::string(std::strerror(err)));
    }
    p += n;
    left -= std::size_t(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return util::fail("rename temp file: " + std::string(std::strerror(err)));
  }
  return {};
}

util::Status write_json_atomic(const fs::path& path, const nlohmann::json& value, AtomicWriteOptions options) {
  return write_bytes_atomic(path, value.dump(2), options);
}

util::Status write_json_atomic(const fs::path& path, const nlohmann::ordered_json& value,
                               AtomicWriteOptions options) {
  return write_bytes_atomic(path, value.dump(2), options);
}

}  // namespace settings
