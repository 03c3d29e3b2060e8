// A strict JSON reader for records read from files and from command arguments.
//
// Text is parsed into a `Value` tree that keeps what a lenient parser loses:
// the line and column of every value, object members in source order with
// repeated names kept (so a record reader can refuse a repeated field while a
// map keeps the last value), and integers told apart from numbers written with
// a fraction or exponent. An already parsed nlohmann value converts into the
// same tree, so one set of reading rules serves both sources.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace util::strict_json {

// 1-based; line 0 means "not from text".
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Kind kind = Kind::Null;
  Pos pos;
  bool boolean = false;
  std::int64_t int_value = 0;    // Kind::Int: negative integers only
  std::uint64_t uint_value = 0;  // Kind::UInt: integers >= 0
  double float_value = 0;        // Kind::Float: written with a fraction or exponent
  std::string text;              // Kind::String
  std::vector<Value> items;      // Kind::Array
  std::vector<Member> members;   // Kind::Object, source order, repeated names kept

  static Value null() { return {}; }
  static Value of_string(std::string s);

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_integer() const { return kind == Kind::Int || kind == Kind::UInt; }
  bool is_number() const { return is_integer() || kind == Kind::Float; }
  // The last member of that name, or null when there is none.
  const Value* find(std::string_view key) const;

  // Structural equality; positions are ignored.
  friend bool operator==(const Value& a, const Value& b);
};

struct Member {
  std::string key;
  Pos key_pos;
  Value value;
  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

// A reading failure: the problem, where it is (when read from text) and the
// path of fields and indexes leading to it ("workspaceGroups[0].name").
struct Error {
  std::string message;
  Pos pos;
  std::string path;
  std::string render() const;
};

template <class T>
using Read = util::Expected<T, Error>;

Error error_at(const Value& at, std::string message);
Error error_at(Pos pos, std::string message);
// Prefixes the error's path with a field name or an index.
Error within(Error e, std::string_view field);
Error within(Error e, std::size_t index);

struct ParseOptions {
  std::size_t max_depth = 128;  // nesting of arrays and objects
};

// The whole text must be one JSON value, with nothing but white space after it.
Read<Value> parse(std::string_view text, ParseOptions options = {});

// How deep arrays and objects nest in a value (0 for a scalar, 1 for `[]`),
// counted without recursion, so any value can be measured.
std::size_t nesting_depth(const Value& value);
std::size_t nesting_depth(const nlohmann::json& value);
std::size_t nesting_depth(const nlohmann::ordered_json& value);

// What a command keeps of a caller's value in the app's files nests no deeper
// than this, well inside what every reader of those files accepts.
inline constexpr std::size_t kMaxKeptDepth = 64;
// Null, or "<what> nests deeper than 64 levels".
std::optional<std::string> kept_depth_error(std::size_t depth, std::string_view what);

Value from_json(const nlohmann::json& value);
Value from_json(const nlohmann::ordered_json& value);
// Repeated member names: the last value wins, at the place of the first.
nlohmann::ordered_json to_ordered_json(const Value& value);
// Drops repeated member names everywhere below `value` the same way.
void collapse_repeats(Value& value);

bool valid_utf8(std::string_view text);
// Invalid sequences shown as U+FFFD, for messages (util::lossy_utf8).
std::string lossy_utf8(std::string_view text);

// "integer `-1`", "floating-point number 16.0", "string \"x\"", "null", ...
std::string describe(const Value& value);
Error invalid_type(const Value& value, std::string_view expected);

Read<std::string> read_string(const Value& value);
Read<bool> read_bool(const Value& value);
// Any number; integers are converted.
Read<double> read_double(const Value& value);
// An integer (never a number with a fraction or exponent) within the range.
Read<std::int64_t> read_int(const Value& value, std::int64_t min, std::int64_t max, std::string_view expected);
Read<std::uint64_t> read_uint(const Value& value, std::uint64_t max, std::string_view expected);
Read<std::uint32_t> read_u32(const Value& value);
Read<std::uint16_t> read_u16(const Value& value);
Read<std::uint64_t> read_u64(const Value& value);
Read<std::int64_t> read_i64(const Value& value);

// Null reads as none; anything else by `read`.
template <class F>
auto read_optional(const Value& value, F&& read)
    -> Read<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>> {
  if (value.is_null()) return std::nullopt;
  auto r = read(value);
  if (!r) return std::unexpected(std::move(r).error());
  return std::optional(std::move(*r));
}

template <class F>
auto read_list(const Value& value, F&& read)
    -> Read<std::vector<typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.items.size());
  for (std::size_t i = 0; i < value.items.size(); ++i) {
    auto r = read(value.items[i]);
    if (!r) return std::unexpected(within(std::move(r).error(), i));
    out.push_back(std::move(*r));
  }
  return out;
}

// A map from text: a repeated name keeps its last value.
template <class F>
auto read_map(const Value& value, F&& read)
    -> Read<std::map<std::string, typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, T> out;
  for (const auto& m : value.members) {
    auto r = read(m.value);
    if (!r) return std::unexpected(within(std::move(r).error(), m.key));
    out.insert_or_assign(m.key, std::move(*r));
  }
  return out;
}

// The field names of one record, for reading its objects.
class FieldTable {
 public:
  FieldTable(std::initializer_list<std::string_view> names);
  explicit FieldTable(std::vector<std::string_view> names);
  std::optional<std::size_t> index(std::string_view name) const;
  std::string_view name(std::size_t index) const { return names_[index]; }
  std::size_t size() const { return names_.size(); }

 private:
  std::vector<std::string_view> names_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

using FieldFn = std::function<Read<void>(std::size_t index, const Value& value)>;
using OtherFn = std::function<Read<void>(const Member& member)>;

// Reads one object's members in source order: a member named in the table goes
// to `on_field` (its errors get the field's name in their path), and a second
// member of the same name fails with "duplicate field `name`"; other members go
// to `on_other`, or are skipped when it is empty. Answers which fields appeared.
// `expected` names the record in a type error ("struct AppSettings").
Read<std::vector<bool>> read_fields(const Value& object, const FieldTable& table, std::string_view expected,
                                    const FieldFn& on_field, const OtherFn& on_other = {});
Error missing_field(const Value& object, std::string_view name);

// Converts a read into util::Result with the rendered message.
template <class T>
util::Result<T> to_result(Read<T> r) {
  if (!r) return util::fail(r.error().render());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace util::strict_json
