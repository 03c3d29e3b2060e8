/*
 * Reads SQLite columns strictly, turning a wrong storage class or malformed text into a failure
 * that names the column, and binds optional values as NULL when absent. The plain readers check
 * the class before they fetch the value; the optional ones settle NULL and pass the rest to the
 * plain ones. The other functions hand text, UUID, hash and file work to shared helpers, or look
 * for old files to import. No state is kept between calls.
 */
#include "db/sql.hpp"

#include "platform/file_read.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <cstdio>

#include <fmt/format.h>

namespace db::sql {

bool valid_utf8(std::string_view text) { return util::valid_utf8(text); }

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
  // SQLite types each value, not each column, and getString would convert a number to text, so the
  // class is checked first.
  if (!c.isText()) return type_mismatch(c);
  std::string value = c.getString();
  if (!valid_utf8(value))
    return util::fail(fmt::format("Invalid UTF-8 text in column {}", c.getName()));
  return value;
}

util::Result<std::uint64_t> text_chars(const SQLite::Column& c) {
  if (!c.isText()) return type_mismatch(c);
  // Views SQLite's own buffer without a copy, so it must not be used once the statement steps on.
  const std::string_view value(c.getText(), static_cast<std::size_t>(c.getBytes()));
  if (!valid_utf8(value))
    return util::fail(fmt::format("Invalid UTF-8 text in column {}", c.getName()));
  // Well-formed: one character per byte that does not continue one.
  std::uint64_t count = 0;
  // A continuation byte has the form 10xxxxxx. For é, bytes C3 A9, C3 masks to C0 and counts while
  // A9 masks to 80 and does not, giving 1.
  for (const auto byte : value) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

util::Result<std::optional<std::string>> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::optional<std::string>();
  return TRY(text(c));
}

util::Result<std::int64_t> integer(const SQLite::Column& c) {
  // A REAL such as 3.0 fails here too; it is not converted.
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

}  // namespace

bool is_blank(std::string_view s) { return util::trim_unicode_space_view(s).empty(); }

std::string new_uuid() { return util::new_uuid(); }

util::Result<std::optional<std::string>> read_file_text(const std::filesystem::path& path) {
  return platform::file_read::read_optional_file(path, platform::file_read::kMaxRecordBytes);
}

bool is_legacy_file(const std::filesystem::path& path, diag::Component component) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (std::filesystem::is_regular_file(status)) return true;
  // A dangling link is as good as no file; so is one that cannot be looked at.
  if (ec || !std::filesystem::exists(status)) return false;
  diag::warn(component, "legacy import: skipping {}: not a regular file", util::path_text(path));
  return false;
}

std::string sha256_hex(std::string_view bytes) { return util::sha256_hex(bytes); }

}  // namespace db::sql
