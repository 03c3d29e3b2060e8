// Small helpers for code that runs statements on the locked connection: library
// exceptions turned into failure values, strict column reads, and the text
// helpers the registry and the imports share.
#pragma once
#include <cstdint>
#include <filesystem>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include "util/diag.hpp"
#include "util/result.hpp"

namespace db::sql {

// Runs `body`, answering a library exception as its message text.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return util::fail(e.what());
  }
}

bool valid_utf8(std::string_view text);

// Walks the rows of a tolerant list. `read_row` answers a record, nothing for a
// row that is left out on purpose, or a failure: that row is skipped with one
// line "[<component>] <lead><failure>" on standard error. A failure while
// stepping is written the same way and ends the walk with the rows read so far.
template <class T, class F>
std::vector<T> tolerant_rows(SQLite::Statement& q, diag::Lead skipping, F&& read_row) {
  std::vector<T> out;
  for (;;) {
    try {
      if (!q.executeStep()) break;
    } catch (const std::exception& e) {
      diag::warn(skipping.component, "{}{}", skipping.text, e.what());
      break;
    }
    util::Result<std::optional<T>> row = read_row(q);
    if (!row)
      diag::warn(skipping.component, "{}{}", skipping.text, row.error());
    else if (*row)
      out.push_back(std::move(**row));
  }
  return out;
}

// Strict reads: a value of another storage class, or text that is not UTF-8, fails.
util::Result<std::string> text(const SQLite::Column& column);
util::Result<std::optional<std::string>> opt_text(const SQLite::Column& column);
// The characters (Unicode scalar values) of what `text` would read, counted in place.
util::Result<std::uint64_t> text_chars(const SQLite::Column& column);
util::Result<std::int64_t> integer(const SQLite::Column& column);
util::Result<std::optional<std::int64_t>> opt_integer(const SQLite::Column& column);

// Binds text, or NULL when absent.
void bind_opt(SQLite::Statement& stmt, int index, const std::optional<std::string>& value);
void bind_opt(SQLite::Statement& stmt, int index, const std::optional<std::int64_t>& value);

// True when the text holds only white space (or nothing).
bool is_blank(std::string_view text);

// A random version-4 UUID, 36 lower-case hyphenated characters.
std::string new_uuid();
// The whole file as bytes; nothing when it does not exist; "read <path>: <reason>".
// Only a regular file of a record's size is read (platform::file_read's cap):
// a FIFO or a device in its place is refused at once, never waited on.
util::Result<std::optional<std::string>> read_file_text(const std::filesystem::path& path);

// Whether a regular file of an older build stands at `path` (links followed),
// for the one-time imports at start-up. Anything else there (a FIFO, a device,
// a socket, a folder) is passed over with "[<component>] legacy import:
// skipping <path>: not a regular file" on standard error; the imports' reads
// refuse such a file too, so a swap after this look cannot make them wait.
bool is_legacy_file(const std::filesystem::path& path, diag::Component component);

// SHA-256 as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace db::sql
