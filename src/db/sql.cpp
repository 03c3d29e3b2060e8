#include "db/sql.hpp"

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace db::sql {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

namespace {

const char* type_name(int type) {
  if (type == SQLite::INTEGER) return "Integer";
  if (type == SQLite::FLOAT) return "Real";
  if (type == SQLite::TEXT) return "Text";
  if (type == SQLite::BLOB) return "Blob";
  return "Null";
}

std::unexpected<std::string> type_mismatch(const SQLite::Column& c) {
  return util::fail(fmt::format("Invalid column type {} for column {}", type_name(c.getType()), c.getName()));
}

}  // namespace

util::Result<std::string> text(const SQLite::Column& c) {
  if (!c.isText()) return type_mismatch(c);
  std::string value = c.getString();
  if (!valid_utf8(value))
    return util::fail(fmt::format("Invalid UTF-8 text in column {}", c.getName()));
  return value;
}

util::Result<std::optional<std::string>> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::optional<std::string>();
  return TRY(text(c));
}

util::Result<std::int64_t> integer(const SQLite::Column& c) {
  if (!c.isInteger()) return type_mismatch(c);
  return c.getInt64();
}

util::Result<std::optional<std::int64_t>> opt_integer(const SQLite::Column& c) {
  if (c.isNull()) return std::optional<std::int64_t>();
  return TRY(integer(c));
}

void bind_opt(SQLite::Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value)
    stmt.bind(index, *value);
  else
    stmt.bind(index);
}

void bind_opt(SQLite::Statement& stmt, int index, const std::optional<std::int64_t>& value) {
  if (value)
    stmt.bind(index, *value);
  else
    stmt.bind(index);
}

namespace {

bool is_space_cp(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the code point at `i` (invalid bytes count as one non-space unit).
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (len == 1 || i + len > s.size() || !valid_utf8(s.substr(i, len))) {
    cp = c < 0x80 ? c : 0xFFFD;
    return 1;
  }
  cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

}  // namespace

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::uint32_t cp;
    auto len = decode_at(s, begin, cp);
    if (!is_space_cp(cp)) break;
    begin += len;
  }
  std::size_t end = begin, i = begin;
  while (i < s.size()) {
    std::uint32_t cp;
    auto len = decode_at(s, i, cp);
    i += len;
    if (!is_space_cp(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string new_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  char out[37];
  uuid_unparse_lower(raw, out);
  return out;
}

util::Result<std::optional<std::string>> read_file_text(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return util::fail(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  return std::optional<std::string>(ss.str());
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace db::sql
