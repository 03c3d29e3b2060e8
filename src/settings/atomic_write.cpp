#include "settings/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_target.hpp"
#include "util/result.hpp"

namespace settings {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Taken as the library's objects are set up, before main: the clock that
// stamps file times, coarse as the stamps are.
const std::chrono::system_clock::time_point kProcessStarted = [] {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return std::chrono::system_clock::from_time_t(ts.tv_sec) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ts.tv_nsec));
}();

// Follows a symlinked target to the file it names, so the rename replaces that
// file and leaves the link in place. A dangling link names a file to create.
util::Expected<fs::path, WriteFailure> resolve_target(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct ::stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return current;
    buf.resize(std::size_t(n));
    fs::path next(buf);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(WriteFailure{ELOOP, fmt::format("write {}: {}", path.string(), errno_text(ELOOP))});
}

std::unexpected<WriteFailure> failed(int err, std::string message) {
  return std::unexpected(WriteFailure{err, std::move(message)});
}

// The rename would put a regular file where a FIFO, a socket, a device node or
// a folder of the user's stands (links followed): such a target is refused and
// left as it is, as a failure of the rename step. A folder keeps the text and
// errno its rename would have met.
util::Expected<void, WriteFailure> replaceable(const fs::path& path) {
  auto kind = platform::special_file_kind(path);
  if (!kind) return {};
  if (*kind == "directory") return failed(EISDIR, fmt::format("rename {}: {}", path.string(), errno_text(EISDIR)));
  return failed(0, fmt::format("rename {}: it is a {}, not a regular file", path.string(), *kind));
}

std::string random_suffix() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

constexpr std::size_t kKeptNameBytes = 200;  // leaves room for the suffix within NAME_MAX
constexpr std::size_t kSuffixDigits = 16;

std::string default_temp_name(const std::string& target_name) {
  return target_name.substr(0, kKeptNameBytes) + "." + random_suffix() + ".tmp";
}

// The target name a temporary sibling's name was made from (cut as the namer
// cuts it), or none for a name the namer never makes.
std::optional<std::string_view> sibling_of(std::string_view name) {
  constexpr std::string_view kTail = ".tmp";
  if (name.size() < 1 + 1 + kSuffixDigits + kTail.size() || !name.ends_with(kTail)) return std::nullopt;
  auto digits = name.substr(name.size() - kTail.size() - kSuffixDigits, kSuffixDigits);
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  auto dot = name.size() - kTail.size() - kSuffixDigits - 1;
  if (name[dot] != '.') return std::nullopt;
  return name.substr(0, dot);
}

// Holds the sibling against a sweep; false when a sweep took its name in the
// moment between its creation and the lock, so another is made.
bool hold_sibling(int fd, int folder_fd, const char* tmp) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return true;  // no locks here: no sweep can hold one either
  struct ::stat held, named;
  return ::fstat(fd, &held) == 0 && ::fstatat(folder_fd, tmp, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= std::size_t(n);
  }
  return 0;
}

// Puts the rename itself on disk; a file system that cannot sync folders
// (EINVAL) has nothing more to offer.
int sync_folder(const fs::path& folder) {
  int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  int err = ::fsync(dfd) == 0 ? 0 : errno;
  ::close(dfd);
  return err == EINVAL ? 0 : err;
}

template <class Json>
std::string dump_pretty(const Json& value) {
  // text that is not UTF-8 becomes U+FFFD rather than failing the whole file
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

int rename_over(int folder_fd, const std::string& from, const std::string& to) {
  return ::renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) == 0 ? 0 : errno;
}

// A rename that keeps whatever took the name meanwhile (EEXIST); on a file
// system without the no-replace rename, a hard link refuses the name alike.
int rename_beside(int folder_fd, const std::string& from, const std::string& to) {
  if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) != 0) return errno;
  ::unlinkat(folder_fd, from.c_str(), 0);
  return 0;
}

// A temporary sibling made and held in an open folder, with its descriptor.
struct HeldSibling {
  std::string name;
  platform::UniqueFd fd{-1};
};

// 0 and the sibling, or the errno of its creation.
int make_sibling(int folder_fd, const std::string& target, mode_t create_mode, HeldSibling& out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    out.name = default_temp_name(target);
    int fd = ::openat(folder_fd, out.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd >= 0 && !hold_sibling(fd, folder_fd, out.name.c_str())) {
      ::close(fd);
      continue;
    }
    if (fd >= 0) {
      out.fd = platform::UniqueFd(fd);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // namespace

util::Expected<void, WriteFailure> AtomicFileWriter::open(const fs::path& path, AtomicWriteOptions options) {
  return open(path, options, default_temp_name);
}

util::Expected<void, WriteFailure> AtomicFileWriter::open(const fs::path& path, AtomicWriteOptions options,
                                                         const detail::TempNamer& namer) {
  abandon();
  auto resolved = resolve_target(path);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  TRY(replaceable(path));
  path_ = path;
  target_ = std::move(*resolved);
  durable_ = options.durable;
  fs::path folder = target_.parent_path();

  struct ::stat st;
  bool exists = ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // An existing target's bits are applied after writing; a new one gets 0666
  // through the umask, or owner-only when asked.
  mode_t create_mode = (exists || options.owner_only) ? 0600 : 0666;

  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_ = folder / namer(target_.filename().string());
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd_ >= 0 && !hold_sibling(fd_, AT_FDCWD, tmp_.c_str())) {
      ::close(std::exchange(fd_, -1));
      errno = EEXIST;
    }
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    int err = errno;
    return failed(err, fmt::format("write {}: {}", tmp_.string(), errno_text(err)));
  }
  if (exists) {
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      // only succeeds with the right to; otherwise the file becomes ours
      [[maybe_unused]] int ignored = ::fchown(fd_, st.st_uid, st.st_gid);
    }
    if (::fchmod(fd_, st.st_mode & 07777) != 0) return fail_write(errno);
  }
  return {};
}

std::unexpected<WriteFailure> AtomicFileWriter::fail_write(int err) {
  auto failure = failed(err, fmt::format("write {}: {}", tmp_.string(), errno_text(err)));
  abandon();
  return failure;
}

util::Expected<void, WriteFailure> AtomicFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) return failed(EBADF, fmt::format("write {}: {}", tmp_.string(), errno_text(EBADF)));
  if (int err = write_all(fd_, bytes); err != 0) return fail_write(err);
  return {};
}

util::Expected<platform::UniqueFd, WriteFailure> AtomicFileWriter::seal() {
  if (fd_ < 0) return failed(EBADF, fmt::format("write {}: {}", tmp_.string(), errno_text(EBADF)));
  if (durable_ && ::fsync(fd_) != 0) return fail_write(errno);
  const int fd = std::exchange(fd_, -1);
  // The lock against a sweep lives as long as a descriptor of the file: a
  // duplicate holds it from the close, whose failure is a write's, to the rename.
  platform::UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp_.c_str());
    return failed(err, fmt::format("write {}: {}", tmp_.string(), errno_text(err)));
  }
  return held;
}

util::Expected<void, WriteFailure> AtomicFileWriter::commit() {
  auto held = TRY(seal());
  // Again at the last moment: the target may have changed while the bytes were written.
  if (auto checked = replaceable(path_); !checked) {
    ::unlink(tmp_.c_str());
    return std::unexpected(std::move(checked).error());
  }
  const bool renamed = ::rename(tmp_.c_str(), target_.c_str()) == 0;
  const int rename_error = errno;
  held = platform::UniqueFd(-1);
  if (!renamed) {
    ::unlink(tmp_.c_str());
    return failed(rename_error, fmt::format("rename {}: {}", path_.string(), errno_text(rename_error)));
  }
  if (!durable_) return {};
  if (int err = sync_folder(target_.parent_path()); err != 0)
    return failed(err, fmt::format("rename {}: {}", path_.string(), errno_text(err)));
  return {};
}

namespace {

// What tells one version of a shared file from the next: a rename over it
// gives another inode, a write into it another size or modification time.
struct RewriteStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const RewriteStamp&, const RewriteStamp&) = default;
};

RewriteStamp stamp_of(const struct ::stat& st) {
  return RewriteStamp{st.st_dev, st.st_ino, st.st_size,
                   std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A version of a shared file as one read found it: none for no file there.
struct SharedVersion {
  std::optional<std::string> bytes;
  std::optional<RewriteStamp> stamp;
};

SharedRewriteFailure shared_read_failed(const platform::file_read::Error& e) {
  return {SharedRewriteFailure::Step::Read, e.error, "read " + e.message};
}

// The stamp is taken from the open descriptor before its bytes are read: a
// writer into the file meanwhile moves it past what the check later finds.
util::Expected<SharedVersion, SharedRewriteFailure> read_shared_version(const fs::path& target, std::size_t max_bytes) {
  namespace fr = platform::file_read;
  auto opened = fr::open_regular(target);
  if (!opened) {
    if (opened.error().kind == fr::Error::Kind::Open && opened.error().error == ENOENT) return SharedVersion{};
    return std::unexpected(shared_read_failed(opened.error()));
  }
  struct ::stat st;
  if (::fstat(opened->fd.fd, &st) != 0) {
    const int err = errno;
    return std::unexpected(
        SharedRewriteFailure{SharedRewriteFailure::Step::Read, err, fmt::format("read {}: {}", target.string(), errno_text(err))});
  }
  auto bytes = fr::read_open_capped(*opened, max_bytes, target);
  if (!bytes) return std::unexpected(shared_read_failed(bytes.error()));
  return SharedVersion{std::move(*bytes), stamp_of(st)};
}

// Whether `target` is still the version read: the same identity and the same
// bytes (an in-place write of as many bytes within one tick of the file clock
// keeps the identity).
bool still_shared_version(const fs::path& target, const SharedVersion& read, std::size_t max_bytes) {
  auto now = read_shared_version(target, max_bytes);
  return now && now->stamp == read.stamp && now->bytes == read.bytes;
}

std::unexpected<SharedRewriteFailure> shared_write_failed(WriteFailure failure) {
  return std::unexpected(
      SharedRewriteFailure{SharedRewriteFailure::Step::Write, failure.error, std::move(failure.message)});
}

}  // namespace

namespace detail {

util::Expected<void, SharedRewriteFailure> rewrite_shared_file(const fs::path& path, const SharedEdit& edit,
                                                              const SharedRewriteOptions& options,
                                                              const SharedRewriteProbe& probe) {
  auto resolved = resolve_target(path);
  if (!resolved) return shared_write_failed(std::move(resolved).error());
  const fs::path target = std::move(*resolved);
  auto read = read_shared_version(target, options.max_bytes);
  if (!read) return std::unexpected(std::move(read).error());
  SharedVersion base = std::move(*read);
  auto reread = [&]() -> util::Expected<void, SharedRewriteFailure> {
    auto now = read_shared_version(target, options.max_bytes);
    if (!now) return std::unexpected(std::move(now).error());
    base = std::move(*now);
    return {};
  };
  auto rename_failed = [&](int err) {
    return shared_write_failed({err, fmt::format("rename {}: {}", path.string(), errno_text(err))});
  };

  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    std::optional<std::string> replacement;
    if (!edit(base.bytes, replacement)) return std::unexpected(SharedRewriteFailure{});  // the caller keeps why
    if (!replacement) return {};
    AtomicFileWriter writer;
    auto written = writer.open(path, options.write);
    if (written) written = writer.write(*replacement);
    if (!written) return shared_write_failed(std::move(written).error());
    auto held = writer.seal();
    if (!held) return shared_write_failed(std::move(held).error());
    const fs::path tmp = writer.temp_path();
    struct ::stat own {};
    if (::fstat(held->fd, &own) != 0) own = {};
    auto remove_sibling = [&] { ::unlink(tmp.c_str()); };

    if (probe) probe(SharedRewriteStage::Written, attempt);
    if (auto checked = replaceable(path); !checked) {
      remove_sibling();
      return shared_write_failed(std::move(checked).error());
    }
    if (!still_shared_version(target, base, options.max_bytes)) {
      remove_sibling();
      TRY(reread());
      continue;
    }
    if (probe) probe(SharedRewriteStage::Checked, attempt);

    if (!base.stamp) {
      const int err = rename_beside(AT_FDCWD, tmp.string(), target.string());
      if (err == EEXIST) {  // made meanwhile: the edit is made on it
        remove_sibling();
        TRY(reread());
        continue;
      }
      if (err != 0) {
        remove_sibling();
        return rename_failed(err);
      }
    } else if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      int err = errno;
      // A file system without the exchange: the rename right after the check.
      if (err == EINVAL || err == ENOSYS) err = ::rename(tmp.c_str(), target.c_str()) == 0 ? 0 : errno;
      if (err != 0) {
        remove_sibling();
        return rename_failed(err);
      }
    } else {
      // The sibling's name now holds the version ours replaced: the one checked,
      // or one renamed in since the check. That one goes straight back, and the
      // edit is made again on it.
      struct ::stat out {};
      // The stamp first, so another writer's version goes back without a read.
      const bool checked_one = ::lstat(tmp.c_str(), &out) == 0 && stamp_of(out) == *base.stamp &&
                               still_shared_version(tmp, base, options.max_bytes);
      if (!checked_one) {
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
          // Back by a plain rename, ours given up.
          if (::rename(tmp.c_str(), target.c_str()) != 0) return rename_failed(errno);
        } else if (struct ::stat back {}; ::lstat(tmp.c_str(), &back) == 0 && stamp_of(back) != stamp_of(own)) {
          // A third version came in over ours in that instant: the latest stands.
          if (::rename(tmp.c_str(), target.c_str()) != 0) return rename_failed(errno);
        } else {
          remove_sibling();
        }
        TRY(reread());
        continue;
      }
      remove_sibling();
    }
    if (options.write.durable)
      if (int err = sync_folder(target.parent_path()); err != 0) return rename_failed(err);
    return {};
  }
  return std::unexpected(SharedRewriteFailure{
      SharedRewriteFailure::Step::Changed, 0,
      fmt::format("{} kept changing while it was rewritten ({} tries)", path.string(), options.attempts)});
}

}  // namespace detail

void AtomicFileWriter::abandon() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
}

namespace {

bool sweep_changed_before(const struct ::stat& st, std::optional<std::chrono::system_clock::time_point> cutoff) {
  if (!cutoff) return true;
  auto changed = std::chrono::system_clock::from_time_t(st.st_ctim.tv_sec) +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     std::chrono::nanoseconds(st.st_ctim.tv_nsec));
  return changed < *cutoff;
}

// One name in an open folder, removed when it is a regular file that no
// writer holds and that changed before the cutoff. Opened without following a
// link or waiting; the name must still be the file locked.
bool sweep_one(int folder_fd, const char* name, std::optional<std::chrono::system_clock::time_point> cutoff) {
  platform::UniqueFd fd(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.fd < 0) return false;
  struct ::stat held, named;
  return ::fstat(fd.fd, &held) == 0 && S_ISREG(held.st_mode) && sweep_changed_before(held, cutoff) &&
         ::flock(fd.fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_ino == named.st_ino && held.st_dev == named.st_dev && ::unlinkat(folder_fd, name, 0) == 0;
}

}  // namespace

std::chrono::system_clock::time_point process_started() { return kProcessStarted; }

std::optional<std::string_view> temporary_target(std::string_view name) { return sibling_of(name); }

std::size_t sweep_temporaries_at(int folder_fd, const TemporaryNameTest& is_temporary,
                                 std::optional<std::chrono::system_clock::time_point> changed_before, int depth) {
  // A descriptor of its own: the listing consumes it.
  platform::UniqueFd listed(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listed.fd < 0) return 0;
  DIR* dir = ::fdopendir(listed.fd);
  if (!dir) return 0;
  listed.fd = -1;
  std::vector<std::string> files, folders;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct ::stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) folders.emplace_back(name);
    } else if (S_ISREG(st.st_mode) && is_temporary(name)) {
      files.emplace_back(name);
    }
  }
  std::size_t removed = 0;
  for (const auto& name : files)
    if (sweep_one(::dirfd(dir), name.c_str(), changed_before)) ++removed;
  for (const auto& name : folders) {
    platform::UniqueFd below(::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below.fd >= 0) removed += sweep_temporaries_at(below.fd, is_temporary, changed_before, depth - 1);
  }
  ::closedir(dir);
  return removed;
}

std::size_t sweep_temporaries_below(const fs::path& folder, const TemporaryNameTest& is_temporary,
                                    std::optional<std::chrono::system_clock::time_point> changed_before,
                                    int depth) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return 0;
  return sweep_temporaries_at(fd.fd, is_temporary, changed_before, depth);
}

std::size_t sweep_temporaries(const fs::path& folder, std::optional<std::chrono::system_clock::time_point> changed_before) {
  return sweep_temporaries_below(
      folder, [](std::string_view name) { return sibling_of(name).has_value(); }, changed_before, 0);
}

std::size_t sweep_temporaries(const fs::path& folder, const std::vector<std::string>& targets,
                              std::optional<std::chrono::system_clock::time_point> changed_before) {
  auto of_targets = [&](std::string_view name) {
    auto target = sibling_of(name);
    return target && std::any_of(targets.begin(), targets.end(), [&](const std::string& t) {
             return std::string_view(t).substr(0, kKeptNameBytes) == *target;
           });
  };
  return sweep_temporaries_below(folder, of_targets, changed_before, 0);
}

namespace detail {

util::Expected<void, WriteFailure> write_bytes_atomic_reporting(const fs::path& path, std::string_view bytes,
                                                               AtomicWriteOptions options, const TempNamer& namer) {
  AtomicFileWriter writer;
  TRY(writer.open(path, options, namer));
  TRY(writer.write(bytes));
  return writer.commit();
}

util::Status write_bytes_atomic(const fs::path& path, std::string_view bytes, AtomicWriteOptions options,
                                const TempNamer& namer) {
  auto written = write_bytes_atomic_reporting(path, bytes, options, namer);
  if (!written) return util::fail(std::move(written).error().message);
  return {};
}

}  // namespace detail

util::Status write_bytes_atomic(const fs::path& path, std::string_view bytes, AtomicWriteOptions options) {
  return detail::write_bytes_atomic(path, bytes, options, default_temp_name);
}

util::Expected<void, WriteFailure> write_bytes_atomic_reporting(const fs::path& path, std::string_view bytes,
                                                               AtomicWriteOptions options) {
  return detail::write_bytes_atomic_reporting(path, bytes, options, default_temp_name);
}

util::Expected<void, WriteFailure> write_bytes_atomic_at(int folder_fd, const std::string& name,
                                                         std::string_view bytes, const fs::path& shown,
                                                         std::optional<mode_t> mode, AtomicWriteOptions options) {
  auto write_failed = [&](int err) {
    return failed(err, fmt::format("write {}: {}", shown.string(), errno_text(err)));
  };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return write_failed(EINVAL);
  struct ::stat st;
  const bool exists = ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return write_failed(errno);
  if (exists && !S_ISREG(st.st_mode)) return write_failed(S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
  if (exists && !options.replace) return write_failed(EEXIST);
  std::optional<mode_t> bits = mode;
  if (!bits && exists) bits = st.st_mode & 07777;
  const mode_t create_mode = (bits || options.owner_only) ? 0600 : 0666;

  HeldSibling sibling;
  if (int err = make_sibling(folder_fd, name, create_mode, sibling); err != 0) return write_failed(err);
  const std::string tmp = sibling.name;
  int fd = std::exchange(sibling.fd.fd, -1);
  auto abandon = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(folder_fd, tmp.c_str(), 0);
    return write_failed(err);
  };
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // only succeeds with the right to; otherwise the file becomes ours
    [[maybe_unused]] int ignored = ::fchown(fd, st.st_uid, st.st_gid);
  }
  if (bits && ::fchmod(fd, *bits) != 0) return abandon(errno);
  if (int err = write_all(fd, bytes); err != 0) return abandon(err);
  if (options.durable && ::fsync(fd) != 0) return abandon(errno);
  // As in the writer above: a duplicate holds the lock against a sweep from
  // the close to the rename.
  platform::UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  const int closing = std::exchange(fd, -1);
  if (::close(closing) != 0) return abandon(errno);
  if (int err = options.replace ? rename_over(folder_fd, tmp, name) : rename_beside(folder_fd, tmp, name); err != 0) {
    ::unlinkat(folder_fd, tmp.c_str(), 0);
    return failed(err, fmt::format("rename {}: {}", shown.string(), errno_text(err)));
  }
  if (options.durable && ::fsync(folder_fd) != 0 && errno != EINVAL) {
    const int err = errno;
    return failed(err, fmt::format("rename {}: {}", shown.string(), errno_text(err)));
  }
  return {};
}

namespace {

// One file of a group on its way: its sibling, and what its rename did.
struct GroupFile {
  std::string name;
  HeldSibling sibling;
  bool existed = false;
  enum class Done { Not, Exchanged, Added, Replaced } done = Done::Not;
};

// Takes back what the renames of a group did, latest first, and removes every
// sibling still there: after it the folder is as before the group.
void undo_group(int folder_fd, std::vector<GroupFile>& files) {
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    auto& f = *it;
    const char* tmp = f.sibling.name.c_str();
    switch (f.done) {
      case GroupFile::Done::Exchanged:
        // The sibling's name holds the old file: they change places again.
        if (::renameat2(folder_fd, tmp, folder_fd, f.name.c_str(), RENAME_EXCHANGE) == 0) ::unlinkat(folder_fd, tmp, 0);
        break;
      case GroupFile::Done::Added: ::unlinkat(folder_fd, f.name.c_str(), 0); break;
      case GroupFile::Done::Replaced:  // a file system without the exchange: the old file is gone
      case GroupFile::Done::Not: ::unlinkat(folder_fd, tmp, 0); break;
    }
    f.done = GroupFile::Done::Not;
  }
}

}  // namespace

util::Expected<void, GroupWriteFailure> write_files_atomic(const fs::path& folder, const std::vector<FileInGroup>& group,
                                                          AtomicWriteOptions options) {
  if (group.empty()) return {};
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto failure = [&](const std::string& name, int err) {
    return std::unexpected(GroupWriteFailure{name, err, errno_text(err)});
  };
  if (dir.fd < 0) {
    const int err = errno;
    return failure(folder.filename().string(), err);
  }
  std::vector<GroupFile> files;
  files.reserve(group.size());
  auto abandon = [&](const std::string& name, int err) {
    undo_group(dir.fd, files);
    return failure(name, err);
  };
  // Every file written and synced before any rename.
  for (const auto& [name, bytes] : group) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return abandon(name, EINVAL);
    struct ::stat st;
    const bool exists = ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return abandon(name, errno);
    if (exists && !S_ISREG(st.st_mode)) return abandon(name, S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
    auto& f = files.emplace_back();
    f.name = name;
    f.existed = exists;
    if (int err = make_sibling(dir.fd, name, (exists || options.owner_only) ? 0600 : 0666, f.sibling); err != 0) {
      files.pop_back();
      return abandon(name, err);
    }
    const int fd = f.sibling.fd.fd;
    if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) return abandon(name, errno);
    if (int err = write_all(fd, bytes); err != 0) return abandon(name, err);
    if (options.durable && ::fsync(fd) != 0) return abandon(name, errno);
  }
  for (auto& f : files) {
    const char* tmp = f.sibling.name.c_str();
    if (f.existed && ::renameat2(dir.fd, tmp, dir.fd, f.name.c_str(), RENAME_EXCHANGE) == 0) {
      f.done = GroupFile::Done::Exchanged;
      continue;
    }
    if (f.existed && errno != EINVAL && errno != ENOSYS && errno != ENOENT) return abandon(f.name, errno);
    if (::renameat2(dir.fd, tmp, dir.fd, f.name.c_str(), RENAME_NOREPLACE) == 0) {
      f.done = GroupFile::Done::Added;
      continue;
    }
    if (errno != EINVAL && errno != ENOSYS && !(errno == EEXIST && f.existed)) return abandon(f.name, errno);
    if (::renameat(dir.fd, tmp, dir.fd, f.name.c_str()) != 0) return abandon(f.name, errno);
    f.done = f.existed ? GroupFile::Done::Replaced : GroupFile::Done::Added;
  }
  if (options.durable && ::fsync(dir.fd) != 0 && errno != EINVAL) return abandon(files.back().name, errno);
  // The old files, now under the siblings' names, go; the locks with them.
  for (auto& f : files)
    if (f.done == GroupFile::Done::Exchanged) ::unlinkat(dir.fd, f.sibling.name.c_str(), 0);
  return {};
}

std::string pretty_json(const nlohmann::json& value) { return dump_pretty(value); }
std::string pretty_json(const nlohmann::ordered_json& value) { return dump_pretty(value); }

util::Status write_json_atomic(const fs::path& path, const nlohmann::json& value, AtomicWriteOptions options) {
  return write_bytes_atomic(path, dump_pretty(value), options);
}

util::Status write_json_atomic(const fs::path& path, const nlohmann::ordered_json& value,
                               AtomicWriteOptions options) {
  return write_bytes_atomic(path, dump_pretty(value), options);
}

}  // namespace settings
