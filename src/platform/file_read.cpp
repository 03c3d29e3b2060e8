/*
 * Opens a file without waiting, lets fstat on the descriptor decide whether it is a regular one,
 * then reads or copies it under a byte cap. Callers come in by path through open_regular or with
 * their own descriptor through regular_file; both give an OpenFile, whose size at the open is
 * compared with the cap before its bytes are read. Failures travel as Error, which reason turns
 * into text without the path. Thin wrappers on top handle a missing file, a plain message or a
 * UTF-8 check.
 */
#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/beneath.hpp"
#include "util/utf8.hpp"

namespace platform::file_read {

namespace {

Error system_error(Error::Kind kind, int err, const fs::path& path) {
  return Error{kind, err, util::path_text(path) + ": " + std::strerror(err)};
}

Result<std::string> read_capped_from(OpenFile& file, std::size_t max_bytes, const fs::path& shown,
                                     std::size_t capacity) {
  auto too_large = [&] {
    return std::unexpected(
        Error{Error::Kind::TooLarge, 0, util::path_text(shown) + ": larger than " + std::to_string(max_bytes) + " bytes"});
  };
  if (file.size > max_bytes) return too_large();
  // One byte past the cap tells a file that grew since the open from one that fits.
  const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  auto bytes = read_up_to(file, limit, shown, capacity);
  // With a cap of 10, up to 11 bytes were asked for: 10 or fewer pass, while 11 mean the file grew
  // after fstat.
  if (bytes && bytes->size() > max_bytes) return too_large();
  return bytes;
}

}  // namespace

Result<OpenFile> open_regular(const fs::path& path, Links links) {
  // Non-blocking, so a FIFO without a writer opens at once instead of waiting;
  // no controlling terminal from a terminal device either.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.fd < 0) return std::unexpected(system_error(Error::Kind::Open, errno, path));
  return regular_file(std::move(fd), path);
}

Result<OpenFile> regular_file(UniqueFd fd, const fs::path& shown) {
  OpenFile file{std::move(fd), 0};
  struct stat st {};
  if (::fstat(file.fd.fd, &st) != 0) return std::unexpected(system_error(Error::Kind::Open, errno, shown));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(Error{Error::Kind::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : 0,
                                 util::path_text(shown) + ": not a regular file"});
  // O_NONBLOCK was needed for the open alone; the other status flags are kept. A failure to clear
  // it does not fail the open.
  const int mode = ::fcntl(file.fd.fd, F_GETFL);
  if (mode >= 0) ::fcntl(file.fd.fd, F_SETFL, mode & ~O_NONBLOCK);
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

Result<std::string> read_up_to(OpenFile& file, std::size_t limit, const fs::path& shown, std::size_t capacity) {
  std::string out;
  // Room for the larger of the caller's capacity and the bytes expected, where the file's size is
  // held to limit: size 500 with limit 100 reserves 100 when capacity is 0.
  out.reserve(std::max(capacity, static_cast<std::size_t>(std::min<std::uint64_t>(file.size, limit))));
  std::array<char, 1 << 16> buf;
  while (out.size() < limit) {
    const auto want = std::min(buf.size(), limit - out.size());
    const auto n = ::read(file.fd.fd, buf.data(), want);
    // Zero is the end of the file. It may come before file.size bytes if the file shrank, and the
    // shorter text is still a success.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(Error::Kind::Read, errno, shown));
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_capped(const fs::path& path, std::size_t max_bytes, Links links) {
  return read_capped(path, max_bytes, links, [](std::uint64_t) { return std::size_t(0); });
}

Result<std::string> read_capped(const fs::path& path, std::size_t max_bytes, Links links,
                                const std::function<std::size_t(std::uint64_t)>& capacity) {
  auto file = open_regular(path, links);
  if (!file) return std::unexpected(std::move(file).error());
  // capacity runs before the cap is checked, so it may be given a size above max_bytes.
  return read_capped_from(*file, max_bytes, path, capacity(file->size));
}

Result<std::string> read_open_capped(OpenFile& file, std::size_t max_bytes, const fs::path& shown) {
  return read_capped_from(file, max_bytes, shown, 0);
}

std::string reason(const Error& e) {
  // A folder carries EISDIR and gets its text here; the fixed text at the end serves the other
  // things that are not regular files.
  if (e.error != 0) return beneath::reason(e.error);
  // The last ": " is the one sought, since the path may hold others: "a: b: larger than 10 bytes"
  // gives "larger than 10 bytes".
  if (e.kind == Error::Kind::TooLarge) return e.message.substr(e.message.rfind(": ") + 2);
  return "not a regular file";
}

Result<std::optional<std::string>> read_optional(const fs::path& path, std::size_t max_bytes, Links links) {
  auto bytes = read_capped(path, max_bytes, links);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Just ENOENT from the open counts as missing; a denied permission or a folder under that name
  // stays a failure.
  if (bytes.error().kind == Error::Kind::Open && bytes.error().error == ENOENT) return std::optional<std::string>();
  return std::unexpected(std::move(bytes).error());
}

util::Result<std::optional<std::string>> read_optional_file(const fs::path& path, std::size_t max_bytes) {
  auto bytes = read_optional(path, max_bytes);
  if (!bytes) return util::fail("read " + util::path_text(path) + ": " + reason(bytes.error()));
  return std::move(*bytes);
}

Result<void> copy_open_capped(OpenFile& source, int out, std::size_t max_bytes, const fs::path& from,
                              const fs::path& to) {
  auto too_large = [&] {
    return Error{Error::Kind::TooLarge, 0, util::path_text(from) + ": larger than " + std::to_string(max_bytes) + " bytes"};
  };
  if (source.size > max_bytes) return std::unexpected(too_large());
  struct stat st {};
  if (::fstat(source.fd.fd, &st) != 0) return std::unexpected(system_error(Error::Kind::Read, errno, from));
  std::array<char, 1 << 16> buf;
  std::size_t copied = 0;
  for (;;) {
    // One byte past the cap tells a file that grew from one that fits.
    const auto want = max_bytes == SIZE_MAX ? buf.size() : std::min(buf.size(), max_bytes - copied + 1);
    // want is at least 1, as copied is at most max_bytes at this point. With a cap of 10 and 10
    // bytes copied, one more is asked for, which finds either the end or the overrun.
    const auto n = ::read(source.fd.fd, buf.data(), want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(Error::Kind::Read, errno, from));
    }
    copied += std::size_t(n);
    // Tested before the write, so out never receives more than max_bytes.
    if (copied > max_bytes) return std::unexpected(too_large());
    for (ssize_t off = 0; off < n;) {
      const auto w = ::write(out, buf.data() + off, std::size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      // Error::Kind has no case for writing: a failed write is a Read error, told apart by the
      // path of `to` in its message.
      if (w < 0) return std::unexpected(system_error(Error::Kind::Read, errno, to));
      off += w;
    }
  }
  // The creation mode went through the umask; the copy keeps the source's bits.
  if (::fchmod(out, st.st_mode & 0777) != 0) return std::unexpected(system_error(Error::Kind::Read, errno, to));
  return {};
}

Result<void> copy_capped(const fs::path& from, const fs::path& to, std::size_t max_bytes, Links links) {
  auto source = open_regular(from, links);
  if (!source) return std::unexpected(std::move(source).error());
  // Called for its TooLarge answer: the size test there returns before out is used, so the -1 is
  // never written to, and a file already at `to` is left alone.
  if (source->size > max_bytes) return copy_open_capped(*source, -1, max_bytes, from, to);
  // A file there is replaced by its name, never written through a link there.
  ::unlink(to.c_str());
  // O_EXCL makes the open fail if the name reappears after the unlink. Mode 0600 keeps other users
  // out until the copy gets the source's bits.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return std::unexpected(system_error(Error::Kind::Open, errno, to));
  auto copied = copy_open_capped(*source, out.fd, max_bytes, from, to);
  // close can report a write error that came late, so its result counts. The exchange leaves -1 in
  // out, so the closed number is not kept.
  if (copied && ::close(std::exchange(out.fd, -1)) != 0)
    copied = std::unexpected(system_error(Error::Kind::Read, errno, to));
  if (!copied) ::unlink(to.c_str());
  return copied;
}

util::Result<std::string> read_utf8_text(const fs::path& path, std::size_t max_bytes) {
  auto bytes = read_capped(path, max_bytes);
  if (!bytes) return util::fail(reason(bytes.error()));
  if (!util::valid_utf8(*bytes)) return util::fail("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

}  // namespace platform::file_read
