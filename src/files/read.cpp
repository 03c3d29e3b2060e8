#include "files/read.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/guard.hpp"
#include "files/listed_name.hpp"
#include "platform/file_read.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace files {

namespace {

namespace fr = platform::file_read;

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
  auto file = TRY(confine_listed(path, db));
  const auto shown = util::path_text(file);
  auto os_fail = [&](std::string_view what, int err) {
    return util::fail(std::string(what) + " " + shown + ": " + std::strerror(err));
  };
  // The name's stat words the failures as callers know them; what is read is
  // judged again on the open descriptor.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return os_fail("stat", errno);
  auto mime = image_mime(file);
  // A folder keeps the failure of the open step; FIFOs, sockets and devices are
  // refused before anything waits on them.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return util::fail("open " + shown + ": not a regular file");
  if (mime && static_cast<std::uint64_t>(st.st_size) > kImageLimit) return util::fail("image exceeds 5MB preview limit");

  auto opened = fr::open_regular(file, fr::Links::Refuse);
  if (!opened) {
    const auto& e = opened.error();
    if (e.kind == fr::Error::Kind::NotRegular && e.error == 0) return util::fail("open " + shown + ": not a regular file");
    return os_fail(mime && e.error == EISDIR ? "read" : "open", e.error);
  }
  if (mime) {
    if (opened->size > kImageLimit) return util::fail("image exceeds 5MB preview limit");
    auto bytes = fr::read_up_to(*opened, kImageLimit + 1, file);
    if (!bytes) return os_fail("read", bytes.error().error);
    if (bytes->size() > kImageLimit) return util::fail("image exceeds 5MB preview limit");
    return FileContent{"image", std::nullopt,
                       "data:" + std::string(*mime) + ";base64," + util::base64_encode(*bytes), false};
  }
  auto bytes = fr::read_up_to(*opened, kTextLimit + 1, file);
  if (!bytes) return os_fail("read", bytes.error().error);
  bool truncated = bytes->size() > kTextLimit;
  if (truncated) bytes->resize(kTextLimit);
  std::string_view probe(bytes->data(), std::min(bytes->size(), kBinaryProbe));
  if (probe.find('\0') != std::string_view::npos) return FileContent{"binary", std::nullopt, std::nullopt, false};
  return FileContent{"text", util::lossy_utf8(*bytes), std::nullopt, truncated};
}

util::Result<std::string> read_font_file(std::string_view path) {
  // The user chose this file for the interface, wherever it lies, so no root
  // confines it; only a regular file is read, opened so that it cannot make the
  // main thread wait, and only a font's bytes are ever answered.
  auto bytes = fr::read_capped(std::filesystem::path(std::string(path)), kFontLimit, fr::Links::Follow);
  if (!bytes) {
    if (bytes.error().kind == fr::Error::Kind::TooLarge) return util::fail("font.err.too_large");
    return util::fail("font.err.read_failed");
  }
  static constexpr std::string_view kSignatures[] = {
      std::string_view("\x00\x01\x00\x00", 4), std::string_view("\x00\x00\x01\x00", 4), "OTTO", "ttcf", "true",
      "wOFF", "wOF2"};
  for (auto sig : kSignatures)
    if (std::string_view(*bytes).starts_with(sig)) return util::base64_encode(*bytes);
  return util::fail("font.err.unsupported");
}

}  // namespace files
