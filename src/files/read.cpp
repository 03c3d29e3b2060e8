#include "files/read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "files/guard.hpp"
#include "platform/unique_fd.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace files {

namespace {

using Fd = platform::UniqueFd;

// Reads up to `limit` bytes (all when none); false with errno set on failure.
bool read_up_to(int fd, std::optional<std::size_t> limit, std::string& out) {
  std::array<char, 1 << 16> buf;
  for (;;) {
    std::size_t want = buf.size();
    if (limit) {
      if (out.size() >= *limit) return true;
      want = std::min(want, *limit - out.size());
    }
    auto n = ::read(fd, buf.data(), want);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// Opens for reading without waiting on a FIFO or device, and answers the file
// only when it is a regular one (a special file would block the reader).
int open_regular(const std::filesystem::path& path, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : 0;
    ::close(fd);
    return -1;
  }
  // Back to blocking reads for the file itself.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string_view> image_mime(const std::filesystem::path& path) {
  std::string ext = path.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"bmp", "image/bmp"},   {"ico", "image/x-icon"},
  };
  for (auto& [e, mime] : kTypes)
    if (ext == e) return mime;
  return std::nullopt;
}

}  // namespace

util::Result<FileContent> load_file_content(db::Db& db, std::string_view path) {
  auto file = TRY(ensure_allowed_path(path, db));
  const auto shown = path_text(file);
  auto os_fail = [&](std::string_view what, int err) {
    return util::fail(std::string(what) + " " + shown + ": " + std::strerror(err));
  };
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return os_fail("stat", errno);
  auto mime = image_mime(file);
  // A folder keeps the failure of the open step; FIFOs, sockets and devices are
  // refused before anything waits on them.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return util::fail("open " + shown + ": not a regular file");
  if (mime && static_cast<std::uint64_t>(st.st_size) > kImageLimit) return util::fail("image exceeds 5MB preview limit");

  int err = 0;
  Fd fd(open_regular(file, err));
  if (fd.fd < 0) {
    if (err == 0) return util::fail("open " + shown + ": not a regular file");
    return os_fail(mime && err == EISDIR ? "read" : "open", err);
  }
  std::string bytes;
  if (mime) {
    if (!read_up_to(fd.fd, std::nullopt, bytes)) return os_fail("read", errno);
    return FileContent{"image", std::nullopt,
                       "data:" + std::string(*mime) + ";base64," + util::base64_encode(bytes), false};
  }
  bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kTextLimit + 1));
  if (!read_up_to(fd.fd, kTextLimit + 1, bytes)) return os_fail("read", errno);
  bool truncated = bytes.size() > kTextLimit;
  if (truncated) bytes.resize(kTextLimit);
  std::string_view probe(bytes.data(), std::min(bytes.size(), kBinaryProbe));
  if (probe.find('\0') != std::string_view::npos) return FileContent{"binary", std::nullopt, std::nullopt, false};
  return FileContent{"text", util::lossy_utf8(bytes), std::nullopt, truncated};
}

util::Result<std::string> read_font_file(std::string_view path) {
  const auto read_failed = [] { return util::fail("font.err.read_failed"); };
  std::filesystem::path file{std::string(path)};
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return read_failed();
  if (static_cast<std::uint64_t>(st.st_size) > kFontLimit) return util::fail("font.err.too_large");
  int err = 0;
  Fd fd(open_regular(file, err));
  if (fd.fd < 0) return read_failed();
  std::string bytes;
  // Never past the limit, should the file grow after the size check.
  if (!read_up_to(fd.fd, kFontLimit + 1, bytes) || bytes.size() > kFontLimit) return read_failed();
  static constexpr std::string_view kSignatures[] = {
      std::string_view("\x00\x01\x00\x00", 4), std::string_view("\x00\x00\x01\x00", 4), "OTTO", "ttcf", "true",
      "wOFF", "wOF2"};
  for (auto sig : kSignatures)
    if (std::string_view(bytes).starts_with(sig)) return util::base64_encode(bytes);
  return util::fail("font.err.unsupported");
}

}  // namespace files
