// Images of pi-family transcripts: inline Base64, or a reference into the
// agent folder's content-addressed store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <simdjson.h>

#include "engine/agents/pi_family/auth.hpp"
#include "util/base64.hpp"

namespace engine::pi_family_auth {
namespace {

std::optional<std::string_view> string_member(const simdjson::dom::element& v, std::string_view key) {
  std::string_view s;
  if (v.at_key(key).get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

bool is_lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string_view extension_for(std::string_view media_type) {
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/webp") return "webp";
  return "png";
}

bool is_existing_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The whole file when it is at most the limit; its size is checked on the
// open descriptor before any byte is read, and a file that grew past the
// limit meanwhile is not read past it.
std::optional<std::string> read_bounded(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO under a blob's name cannot stall the history.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uintmax_t>(st.st_size) > max_image_blob_bytes)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::optional<std::string> pi_family_image_data_url(std::string_view engine, const simdjson::dom::element& block) {
  static constexpr std::string_view blob_prefix = "blob:sha256:";
  if (string_member(block, "type") != std::optional<std::string_view>("image")) return std::nullopt;
  auto data = string_member(block, "data");
  if (!data || data->empty()) return std::nullopt;
  std::string_view media = string_member(block, "mimeType").value_or("image/png");
  auto url = [&](std::string_view base64) {
    std::string out;
    out.reserve(5 + media.size() + 8 + base64.size());
    out.append("data:").append(media).append(";base64,").append(base64);
    return out;
  };
  if (!data->starts_with(blob_prefix)) return url(*data);
  std::string_view digest = data->substr(blob_prefix.size());
  if (!is_lower_hex_digest(digest)) return std::nullopt;
  auto home = agent_home(engine);
  if (!home) return std::nullopt;
  std::filesystem::path blobs = *home / "blobs";
  std::filesystem::path file = blobs / std::string(digest);
  if (!is_existing_file(file)) {
    file = blobs / (std::string(digest) + "." + std::string(extension_for(media)));
    if (!is_existing_file(file)) return std::nullopt;
  }
  auto bytes = read_bounded(file);
  if (!bytes) return std::nullopt;
  return url(util::base64_encode(*bytes));
}

}  // namespace engine::pi_family_auth
