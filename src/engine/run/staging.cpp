/*
 * Creates the private folders and files in which material for a run is staged, and reads trimmed
 * settings from an environment. Files are created exclusively, filled by a loop that copes with
 * partial writes, and closed on success and failure alike. System errors come back as their errno
 * text. A failed write or copy leaves the partial file in place for the caller to deal with.
 */
#include "engine/run/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/utf8.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// A private folder: created 0700 when missing; an existing one must be a real
// folder (never a link) and is narrowed to 0700.
util::Status staging_private_dir(const fs::path& dir, bool with_parents) {
  if (with_parents && dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return util::fail(ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int err = errno;
  // Without with_parents the folder must be new, so one that exists is a failure; with it, an
  // existing folder can be reused after the checks below.
  if (err != EEXIST || !with_parents) return util::fail(errno_text(err));
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder fails the next test instead of passing
  // as its target.
  if (::lstat(dir.c_str(), &st) != 0) return util::fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return util::fail(errno_text(ENOTDIR));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return util::fail(errno_text(errno));
  return {};
}

// A new file readable by the owner only, never through a link or over an
// existing file.
util::Result<int> create_staging_file(const fs::path& path) {
  // The caller owns the descriptor and must close it. O_CLOEXEC keeps it from programs this
  // process starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return util::fail(errno_text(errno));
  return fd;
}

util::Status write_staging_bytes(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered: if 4 of 10 go through, the next round offers the
    // remaining 6 from offset 4. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

util::Status write_staging_file(const fs::path& path, std::string_view bytes) {
  const int fd = TRY(create_staging_file(path));
  auto written = write_staging_bytes(fd, bytes);
  // Closing before the checks frees the descriptor on both paths. A write error is reported ahead
  // of a close error.
  const int closed = ::close(fd);
  if (!written) return written;
  if (closed != 0) return util::fail(errno_text(errno));
  return {};
}

// Copies one regular file's bytes into a new private file.
util::Status copy_staging_file(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return util::fail(errno_text(errno));
  // Created only once the source is open, so an unreadable source leaves no empty target.
  auto out = create_staging_file(to);
  if (!out) {
    ::close(in);
    return util::fail(out.error());
  }
  char buf[65536];
  util::Status result;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = util::fail(errno_text(errno));
      break;
    }
    if (auto w = write_staging_bytes(*out, std::string_view(buf, static_cast<std::size_t>(n))); !w) {
      result = w;
      break;
    }
  }
  ::close(in);
  // The target is closed in either case, but a close error counts only if nothing failed earlier,
  // which keeps the first cause.
  if (::close(*out) != 0 && result) result = util::fail(errno_text(errno));
  return result;
}

// A variable that is missing, empty or only white space gives nothing, so callers need not tell
// these apart.
std::optional<std::string> staged_env_value(const platform::env::Environment& env, const std::string& key) {
  auto it = env.find(key);
  if (it == env.end()) return std::nullopt;
  auto t = util::trim_unicode_space(it->second);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace engine
