#include "platform/process_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform {

namespace fs = std::filesystem;

util::Result<UniqueFd> open_lock_file(const fs::path& lock_path) {
  const auto shown = lock_path.string();
  auto parent = lock_path.parent_path();
  if (parent.empty()) return util::fail(fmt::format("lock has no parent: {}", shown));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return util::fail(fmt::format("mkdir {}: {}", parent.string(), ec.message()));
  // Not blocking: a FIFO standing there would otherwise hold the open for a
  // peer that never comes. The flock below waits as it would anyway.
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (fd.fd < 0) {
    int err = errno;
    if (err == ELOOP) return util::fail(fmt::format("lock is a symbolic link: {}", shown));
    return util::fail(fmt::format("open lock {}: {}", shown, std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return util::fail(fmt::format("stat lock {}: {}", shown, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return util::fail(fmt::format("lock is not a regular file: {}", shown));
  return fd;
}

util::Result<ProcessLock> lock_across_processes(const fs::path& lock_path) {
  auto in_process = lock_file(lock_path);
  auto fd = TRY(open_lock_file(lock_path));
  // flock, never fcntl locks: those drop at any close of the file in the process.
  while (::flock(fd.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return util::fail(fmt::format("lock {}: {}", lock_path.string(), std::strerror(errno)));
  }
  return ProcessLock(std::move(in_process), std::move(fd));
}

util::Result<ProcessLock> lock_beside(const fs::path& file) {
  if (!file.has_filename()) return util::fail(fmt::format("state has no filename: {}", file.string()));
  auto lock_path = file;
  lock_path += ".lock";
  return lock_across_processes(lock_path);
}

}  // namespace platform
