/*
 * Turns a request path into a response record: an artifact page from the document store, or an
 * open file with its type and byte span. For files, respond decodes the path segment by segment,
 * resolves links, asks the scope, opens the file, sniffs its first bytes and then applies the
 * range. Each step relies on the one before it, and a failure ends the request with a plain text
 * status message. File contents are not loaded here beyond the sniffed head; the response carries
 * the shared descriptor with an offset and length.
 */
#include "preview_protocol/respond.hpp"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "preview_protocol/document_store.hpp"
#include "util/ascii.hpp"
#include "util/mime.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace preview_protocol {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArtifactPrefix = "/__artifact/";
constexpr std::size_t kSniffBytes = 8192;

// One path segment percent-decoded, or nothing when it is not a plain name.
std::optional<std::string> decode_segment(std::string_view raw) {
  // The caller splits on '/' before decoding, so an encoded slash such as "a%2Fb" shows up here
  // inside one name and is refused instead of adding a path level.
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both hex digits must be present: in "a%4" the sign is at 1, and 1 + 2 reaches the size 3, so
    // the segment is refused.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = util::hex_digit_value(raw[i + 1]), lo = util::hex_digit_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // A NUL would cut the name short at the system call.
  if (out.empty() || out == "." || out == ".." || !util::valid_utf8(out) ||
      out.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::nullopt;
  return out;
}

std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // For an unsigned type from_chars accepts no sign, so "+5" and "-5" fail, as does a value past
  // 64 bits. The end check refuses trailing characters, as in "5x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// libmagic's cookie is not safe to share between threads, and each holds the
// whole compiled database (megabytes): one cookie, used under a lock.
std::optional<std::string> magic_type(std::string_view head) {
  struct Cookie {
    magic_t m = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    bool loaded = m && magic_load(m, nullptr) == 0;
    std::mutex mu;
    ~Cookie() {
      if (m) magic_close(m);
    }
  };
  // Built on the first call and kept for the process. If loading the database fails it is not
  // tried again, and types then come from the name and the text check.
  static Cookie cookie;
  if (!cookie.loaded || head.empty()) return std::nullopt;
  std::unique_lock lock(cookie.mu);
  const char* t = magic_buffer(cookie.m, head.data(), head.size());
  if (!t) return std::nullopt;
  // The returned text belongs to the cookie and the next lookup may overwrite it, so it is copied
  // while the lock is held.
  std::string type(t);
  // Text of any kind, and "no idea", leave the choice to the name.
  if (type.starts_with("text/") || type == "application/octet-stream" || type == "application/x-empty" ||
      type.starts_with("inode/"))
    return std::nullopt;
  return type;
}

// Valid UTF-8 without NUL; a last character cut by the sniffing limit is allowed.
bool looks_like_text(std::string_view head, bool cut) {
  if (head.find('\0') != std::string_view::npos) return false;
  auto valid = util::valid_utf8_prefix(head);
  if (valid == head.size()) return true;
  // A UTF-8 character has at most four bytes, so a cut one leaves one to three. The invalid
  // stretch must also run to the very end; a bad byte earlier in the head still means binary.
  return cut && head.size() - valid < 4 && util::invalid_utf8_length(head, valid) == head.size() - valid;
}

Response file_error(int err, const std::string& path) {
  // ENOTDIR arises when a path goes through a plain file, which is as much a missing file as
  // ENOENT.
  if (err == ENOENT || err == ENOTDIR) return logged_message_response(404, "preview file not found: " + path);
  if (err == EACCES || err == EPERM) return logged_message_response(403, "preview file not readable: " + path);
  return logged_message_response(500, "preview open failed for " + path + ": " + std::strerror(err));
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (util::ascii_lower(k) == util::ascii_lower(name)) return v;
  return std::nullopt;
}

Response message_response(unsigned status, std::string message) {
  Response r;
  r.status = status;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}};
  r.body = std::move(message);
  return r;
}

Response logged_message_response(unsigned status, std::string message) {
  diag::warn(diag::Component::preview, "{}", message);
  return message_response(status, std::move(message));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  // Several ranges in one header are not served in parts: the result is nothing, and respond then
  // sends the whole file with status 200.
  if (!util::valid_utf8(header) || !header.starts_with(kPrefix) || header.find(',') != std::string_view::npos)
    return std::nullopt;
  auto spec = header.substr(kPrefix.size());
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = spec.substr(0, dash), second = spec.substr(dash + 1);
  if (blank(first)) {
    auto n = number(second);
    if (!n || *n == 0 || size == 0) return std::nullopt;
    // A suffix range counts from the end: "bytes=-500" of 2000 bytes gives 1500 to 1999, and
    // "bytes=-5000" is clamped to 0 to 1999.
    return std::pair{*n > size ? 0 : size - *n, size - 1};
  }
  auto start = number(first);
  if (!start || *start >= size) return std::nullopt;
  // The check above has also ruled out size 0, so this cannot wrap. An open end keeps this value,
  // and a larger one is clamped to it: "bytes=1000-9999" of 2000 bytes gives 1000 to 1999.
  std::uint64_t end = size - 1;
  if (!blank(second)) {
    auto n = number(second);
    if (!n) return std::nullopt;
    end = std::min(*n, size - 1);
  }
  if (*start > end) return std::nullopt;
  return std::pair{*start, end};
}

std::string detect_type(std::string_view path, std::string_view head) {
  if (util::ascii_lower(path).ends_with(".svg")) return "image/svg+xml";
  // Content wins over the extension, so a PNG named "a.txt" is still served as an image.
  if (auto t = magic_type(head)) return *t;
  if (auto t = util::mime_for_extension(path)) return std::string(*t);
  // An unknown name is never a page: text shows as text, the rest downloads.
  return looks_like_text(head, head.size() == kSniffBytes) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

Response respond(std::string_view uri_path, std::optional<std::string_view> range, const Scope& scope) {
  if (uri_path.starts_with(kArtifactPrefix)) {
    auto token = uri_path.substr(kArtifactPrefix.size());
    std::optional<std::string> html;
    // If the store throws, html stays empty and the request is answered like an unknown token.
    try {
      html = document_store().read(token);
    } catch (const std::exception&) {
    }
    if (!html) return message_response(404, "");
    Response r;
    r.headers = {{"content-type", "text/html; charset=utf-8"},
                 {"cache-control", "no-store"},
                 {"content-security-policy", std::string(kArtifactPolicy)}};
    r.body = std::move(*html);
    return r;
  }

  if (!uri_path.starts_with('/')) return logged_message_response(400, "invalid preview path");
  std::string path;
  std::size_t i = 1;
  while (true) {
    // "/a/b%20c" yields "a", then "b c", and builds "/a/b c". A doubled or trailing slash gives an
    // empty segment, which is refused with 400.
    auto j = uri_path.find('/', i);
    auto seg = decode_segment(uri_path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (!seg) return logged_message_response(400, "invalid preview path");
    path += '/';
    path += *seg;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }

  // The scope is asked about the file that would be opened, links resolved,
  // and exactly that file is opened: a link cannot lead the page elsewhere.
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::path(path), ec);
  if (ec) canonical = fs::path(path).lexically_normal();
  // A scope function that is not set counts as a refusal. This runs before the open, so a missing
  // file outside the scope answers 403, not 404.
  if (!(scope.asset_allowed && scope.asset_allowed(canonical)) || !(scope.within_roots && scope.within_roots(canonical)))
    return logged_message_response(403, "preview path not in scope: " + path);

  // Non-blocking, so a FIFO cannot hold the thread at open.
  int fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return file_error(errno, path);
  // From here on every return closes the descriptor, unless a FileBody in the response still
  // shares it.
  auto owned = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return file_error(errno, path);
  if (S_ISDIR(st.st_mode)) return file_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) return logged_message_response(500, "preview open failed for " + path + ": not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::string head(kSniffBytes, '\0');
  // A failed read is not an error here; it leaves an empty head, and the type is chosen without
  // magic.
  auto n = ::pread(fd, head.data(), head.size(), 0);
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);

  Response r;
  r.headers = {{"content-type", detect_type(path, head)},
               {"accept-ranges", "bytes"},
               {"cache-control", "no-store"},
               {"x-content-type-options", "nosniff"}};
  auto span = range ? parse_range(*range, size) : std::nullopt;
  if (span) {
    r.status = 206;
    r.headers.emplace_back("content-range", "bytes " + std::to_string(span->first) + "-" +
                                                std::to_string(span->second) + "/" + std::to_string(size));
    // Both ends of the span are inclusive, hence the 1: "bytes=0-0" is one byte long.
    r.file = FileBody{owned, span->first, span->second - span->first + 1};
  } else {
    r.file = FileBody{owned, 0, size};
  }
  r.headers.emplace_back("content-length", std::to_string(r.file->length));
  return r;
}

}  // namespace preview_protocol
