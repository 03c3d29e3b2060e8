/*
 * Lists, creates, writes, renames, trashes and copies files and folders. The operations that take
 * a database handle first turn their path text into admitted paths through the guard, then work on
 * those paths alone. The copy helpers take no handle, so their callers must pass paths that have
 * already been admitted. Duplicating and pasting meet in copy_into_free_name, which picks a name
 * and hands over to the folder or the file copier. Failures travel back as messages that name the
 * path, and links are refused as copy sources.
 */
#include "files/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/guard.hpp"
#include "files/listed_name.hpp"
#include "platform/desktop.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_target.hpp"
#include "util/path_inside.hpp"
#include "util/utf8.hpp"

namespace files {

namespace {

// Copies the text at once, because a later strerror call may reuse its buffer.
std::string os_error(int err) { return std::strerror(err); }

// Takes the error number as a value, so building the message cannot change it by touching errno.
util::Status fail_os(std::string_view what, const fs::path& path, int err) {
  return util::fail(std::string(what) + " " + util::path_text(path) + ": " + os_error(err));
}

// Milliseconds since 1970; earlier times become 0. For example, 5 s and 250000000 ns give 5250.
std::int64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// closedir also closes the descriptor that dirfd returns, so list_dir must not close that one
// itself.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

using Fd = platform::UniqueFd;

// Writes all bytes; false with errno set on failure.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the pointer moves by 4 and 6
    // remain for the next round.
    auto n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One regular file's bytes and mode into a name that must not exist yet. The
// source is opened without following a link and without waiting on a special
// file; the destination is created exclusively, never through a link.
util::Status copy_regular_file(const fs::path& source, const fs::path& destination) {
  auto fail = [&](int err) { return fail_os("copy", source, err); };
  auto not_regular = [&] { return util::fail("copy " + util::path_text(source) + ": not a regular file"); };
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // O_NOFOLLOW makes open fail with ELOOP when the last name is a link, hence the separate
  // message.
  if (in.fd < 0) return errno == ELOOP ? util::fail("cannot copy symlink " + util::path_text(source)) : fail(errno);
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer holds for the very file that is read
  // below.
  if (::fstat(in.fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return not_regular();
  mode_t mode = st.st_mode & 07777;
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.fd < 0) return fail(errno);
  off_t left = st.st_size;
  bool fallback = false;
  while (!fallback) {
    // With null offsets both descriptors advance their own positions, so each round continues
    // where the last stopped. A round moves at most 1 GiB, and 0 means the end of the source; a 3
    // GiB file needs at least three rounds and then the one that returns 0.
    auto n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
        // The plain loop reads from the current positions and is chosen only while both files are
        // still at their start. After a partial copy the same errors are reported instead.
        fallback = left == st.st_size;  // nothing copied yet: plain reads serve
        if (fallback) break;
      }
      return fail(errno);
    }
    left -= n;
  }
  if (fallback) {
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto n = ::read(in.fd, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (!write_all(out.fd, buf.data(), static_cast<std::size_t>(n))) return fail(errno);
    }
  }
  // The creation mode passed through the umask; the copy keeps the source's.
  if (::fchmod(out.fd, mode) != 0) return fail(errno);
  // The descriptor leaves its owner before the close, so it is not closed twice. The result is
  // checked because some file systems report a failed write only at close.
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  return {};
}

// A name counts as taken when anything is there, a dangling link included.
bool taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Uses lstat so that a link is reported as a link; the callers depend on this to refuse it.
util::Result<struct stat> own_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(fail_os("stat", path, errno).error());
  return st;
}

}  // namespace

util::Result<std::vector<DirEntry>> list_dir(db::Db& db, std::string_view path) {
  auto dir = TRY(admit_listed(path, db));
  DirHandle d(::opendir(dir.c_str()));
  if (!d) return std::unexpected(fail_os("read", dir, errno).error());
  int dfd = ::dirfd(d.get());
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    DirEntry entry;
    // The listed name may differ from the bytes on disk, so the lookup below uses the raw name.
    entry.name = util::lossy_utf8(raw);
    struct stat st {};
    // A link is described by itself: one that points to a folder is listed as a non-folder with
    // the link's own size. If the lookup fails, the entry is still listed by name.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
      entry.mtime_ms = mtime_ms(st);
    }
    out.push_back(std::move(entry));
  }
  // Folders come first, then names in byte order, so "B" sorts before "a". Stability matters when
  // two raw names turn into the same listed name: they keep their reading order.
  std::stable_sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  return out;
}

// Creates missing parents too, and succeeds when the folder already exists.
util::Status create_dir(db::Db& db, std::string_view path) {
  auto dir = TRY(admit_listed(path, db));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::fail("mkdir " + util::path_text(dir) + ": " + ec.message());
  return {};
}

util::Status create_file(db::Db& db, std::string_view path) {
  auto file = TRY(admit_listed(path, db));
  // O_EXCL makes an existing name an error, so this never empties a file. Parent folders are not
  // created.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail_os("create", file, errno);
  ::close(fd);
  return {};
}

util::Status write_file(db::Db& db, std::string_view path, std::string_view content) {
  auto file = TRY(admit_listed(path, db));
  // The guard admits a dangling link at the last name as a missing name: never
  // write through a link there, and create a new file only where nothing is.
  // Non-blocking, so a FIFO nobody reads cannot hold the call: its open fails
  // at once (ENXIO, as a socket's does), and any file that is not a regular
  // one is refused before a byte goes to it.
  const auto not_regular = [&] {
    auto kind = platform::special_file_kind(file);
    return util::fail("write " + util::path_text(file) + ": it is a " + kind.value_or("file of another kind") +
                      ", not a regular file");
  };
  // Opens only what exists. A link here gives ELOOP, not ENOENT, so the creating open below is not
  // tried for it.
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // If something takes the name between the two opens, O_EXCL fails rather than writing into it.
  if (fd < 0 && errno == ENOENT) fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno == ENXIO ? not_regular() : fail_os("write", file, errno);
  Fd guard(fd);
  struct stat st {};
  // A FIFO that does have a reader opens without error, so the kind must be checked here as well.
  if (::fstat(fd, &st) != 0) return fail_os("write", file, errno);
  if (!S_ISREG(st.st_mode)) return not_regular();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!write_all(fd, content.data(), content.size())) return fail_os("write", file, errno);
  guard.fd = -1;
  if (::close(fd) != 0) return fail_os("write", file, errno);
  return {};
}

util::Status rename_item(db::Db& db, std::string_view from, std::string_view to) {
  auto src = TRY(admit_listed(from, db));
  auto dst = TRY(ensure_allowed_path(to, db));
  auto fail = [&](int err) {
    return util::fail("rename " + util::path_text(src) + " -> " + util::path_text(dst) + ": " + os_error(err));
  };
  // Never replace an existing item: that would bypass the trash.
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two codes can mean that the flag is unsupported. EINVAL also comes from moving a folder
  // into itself, which the plain rename below rejects again.
  if (errno != EINVAL && errno != ENOSYS) return fail(errno);
  // A file system without the flag: test first (a narrow race remains).
  if (taken(dst)) return fail(EEXIST);
  if (::rename(src.c_str(), dst.c_str()) != 0) return fail(errno);
  return {};
}

util::Status trash_item(db::Db& db, std::string_view path) {
  auto item = TRY(admit_listed(path, db));
  auto r = platform::desktop::trash(item);
  if (!r) return util::fail("trash " + util::path_text(item) + ": " + r.error());
  return {};
}

// Copies an item beside itself: "/w/a.txt" becomes "/w/a copy.txt", or "/w/a copy 1.txt" if that
// is taken.
util::Result<FileOpResult> duplicate_item(db::Db& db, std::string_view path) {
  auto item = TRY(admit_listed(path, db));
  auto st = TRY(own_metadata(item));
  if (S_ISLNK(st.st_mode)) return util::fail("cannot copy symlink " + util::path_text(item));
  auto parent = item.parent_path();
  // A bare relative name has no parent, and the root is its own parent; neither offers a folder to
  // copy into.
  if (parent.empty() || parent == item) return util::fail("invalid path " + util::path_text(item));
  bool is_dir = S_ISDIR(st.st_mode);
  auto dest = TRY(copy_into_free_name(item, is_dir, parent, false));
  return FileOpResult{util::path_text(dest), is_dir};
}

util::Result<FileOpResult> paste_item(db::Db& db, std::string_view source, std::string_view target_dir) {
  auto src = TRY(admit_listed(source, db));
  auto target = TRY(admit_listed(target_dir, db));
  std::error_code ec;
  // Follows links, so a link to a folder is accepted; a failed lookup also counts as not a
  // directory.
  if (!fs::is_directory(target, ec)) return util::fail(util::path_text(target) + " is not a directory");
  auto st = TRY(own_metadata(src));
  if (S_ISLNK(st.st_mode)) return util::fail("cannot copy symlink " + util::path_text(src));
  bool is_dir = S_ISDIR(st.st_mode);
  // Tries the plain name first, so an item pasted into its own folder finds that name taken and
  // gets a " copy" name.
  auto dest = TRY(copy_into_free_name(src, is_dir, target, true));
  return FileOpResult{util::path_text(dest), is_dir};
}

util::Result<std::string> copy_name(const fs::path& source, bool is_dir, unsigned n) {
  std::string name = source.filename().native();
  if (name.empty() || name == "." || name == ".." || !util::valid_utf8(name))
    return util::fail("invalid source name " + util::path_text(source));
  const std::string suffix = n == 0 ? std::string(" copy") : " copy " + std::to_string(n);
  // A folder keeps its whole name ("photos.old copy"); a file keeps its
  // extension last ("notes copy.txt"), where a leading dot is no extension.
  auto dot = name.rfind('.');
  if (is_dir || dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// Expects the caller to have refused links and to pass is_dir as read from the source itself.
// Returns the path it created.
util::Result<fs::path> copy_into_free_name(const fs::path& source, bool is_dir, const fs::path& target,
                                           bool try_plain) {
  // Without this check the recursive copy could meet its own output while reading the source.
  if (is_dir && util::path_inside(target, source)) return util::fail("cannot paste a folder into itself or its descendant");
  std::string name = source.filename().native();
  if (name.empty() || name == "." || name == ".." || !util::valid_utf8(name))
    return util::fail("invalid source name " + util::path_text(source));
  fs::path dest;
  if (try_plain && !taken(target / name)) {
    dest = target / name;
  } else {
    // Tries " copy", then " copy 1" up to " copy 999", and stops at the first free name.
    for (unsigned n = 0; n < 1000 && dest.empty(); ++n) {
      auto candidate = target / TRY(copy_name(source, is_dir, n));
      if (!taken(candidate)) dest = candidate;
    }
    if (dest.empty()) return util::fail("too many copies exist");
  }
  // For a file, the exclusive creation still fails if the name was taken after the test above.
  if (is_dir)
    TRY(copy_dir_recursive(source, dest));
  else
    TRY(copy_regular_file(source, dest));
  return dest;
}

// Creates the folder, then copies its entries depth first. The first failure ends the whole copy,
// and what was already copied stays. Files keep the source's mode, while folders get default
// permissions.
util::Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return util::fail("mkdir " + util::path_text(destination) + ": " + ec.message());
  DirHandle d(::opendir(source.c_str()));
  if (!d) return fail_os("read", source, errno);
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return util::fail("read entry in " + util::path_text(source) + ": " + os_error(errno));
      break;
    }
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    fs::path entry = source / raw;
    auto st = TRY(own_metadata(entry));
    if (S_ISLNK(st.st_mode)) return util::fail("cannot copy symlink " + util::path_text(entry));
    if (S_ISDIR(st.st_mode))
      TRY(copy_dir_recursive(entry, destination / raw));
    else
      TRY(copy_regular_file(entry, destination / raw));
  }
  return {};
}

}  // namespace files
