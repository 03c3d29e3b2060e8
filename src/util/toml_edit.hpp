// Format-preserving edits of TOML files the user owns. The text is parsed for
// the position of every table, key and value; an edit rewrites only the bytes
// of what it changes, so comments, order and spacing elsewhere stay as they are.
// Every value written is rendered as a TOML literal of its type (strings always
// as escaped basic strings), so no value can add keys or tables. After each
// edit the text is parsed again; an edit that would not parse is refused.
//
// Placement: a new key goes after the last key line of its table (or into the
// braces of an inline table); a missing table is appended at the end of the
// file as a [header] (its parents stay implicit).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace toml_edit {

using Path = std::vector<std::string>;  // key components, unquoted
using Value = std::variant<std::string, bool, std::int64_t, std::vector<std::string>>;

// The case of the hex digits in \uXXXX escapes. Both read the same, but the
// Codex command-line overrides and the Codex configuration we write have always
// spelled them in lower case and this editor in upper case; each keeps its bytes.
enum class HexDigits { upper, lower };
// `text` as a TOML basic string (quotes, backslash escapes, \uXXXX for control characters).
std::string quote(std::string_view text, HexDigits digits = HexDigits::upper);
// A key component: bare when it may be, else quoted.
std::string render_key(std::string_view key);
std::string render_value(const Value& value);
class Document {
 public:
  // Fails with the parser's description ("line L, column C: ...").
  static util::Result<Document> parse(std::string text);

  const std::string& text() const;

  bool contains(const Path& path) const;
  bool is_table(const Path& path) const;  // a [table], an implicit table or an inline table
  std::optional<std::string> get_string(const Path& path) const;
  std::optional<bool> get_bool(const Path& path) const;
  std::optional<std::int64_t> get_int(const Path& path) const;
  std::optional<std::vector<std::string>> get_strings(const Path& path) const;
  // Any value of the supported types; none for other types and for tables.
  std::optional<Value> get(const Path& path) const;
  // Every value below a table with its path relative to it; none when the table
  // is missing or holds a value of another type (dates, floats, nested arrays...).
  std::optional<std::vector<std::pair<Path, Value>>> leaves(const Path& table) const;

  // Sets `key` (one or more components) inside `table` (empty: the root).
  // An existing value is replaced in place; a missing key or table is added.
  util::Status set(const Path& table, const Path& key, const Value& value);
  util::Status set(const Path& path, const Value& value);  // table = all but the last component
  // Removes a key, or a table with everything below it. A missing path is no change.
  util::Status remove(const Path& path);

 private:
  struct Parsed;
  explicit Document(std::shared_ptr<const Parsed> parsed);
  util::Status replace_text(std::string text);
  std::shared_ptr<const Parsed> parsed_;
};

}  // namespace toml_edit
