// Looks at a raw transcript line before it is parsed whole: simdjson's
// On-Demand walk over the few members that tell whether a record gives
// anything, and the scan over a JSON string's plain bytes. Agents' readers
// use these to skip lines or cut large values they never read.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include <simdjson.h>

namespace history::skim {

namespace od = simdjson::ondemand;

// The first member of an On-Demand object named `key` (keys compared
// unescaped, as the parsed record's lookups compare them), handed to `use`;
// the other members are skipped unparsed. False on any parse error.
template <class Use>
bool with_member(od::object object, std::string_view key, bool& found, Use&& use) {
  found = false;
  for (auto field : object) {
    std::string_view name;
    if (field.unescaped_key().get(name) != simdjson::SUCCESS) return false;
    if (name != key) continue;
    found = true;
    od::value value;
    if (field.value().get(value) != simdjson::SUCCESS) return false;
    return use(value);
  }
  return true;
}

// The string value's text, or none when it is not a string.
inline bool string_of(od::value& value, std::optional<std::string_view>& out) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  if (type != od::json_type::string) return true;
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) return false;
  out = s;
  return true;
}

// with_member on a value that is an object; nothing for any other value.
template <class Use>
bool with_object_member(od::value& value, std::string_view key, Use&& use) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  if (type != od::json_type::object) return true;
  od::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  bool found = false;
  return with_member(object, key, found, use);
}

// The `type` string of an object value, none when it is not an object or has none.
inline bool type_member(od::value& value, std::optional<std::string_view>& out) {
  return with_object_member(value, "type", [&](od::value& v) { return string_of(v, out); });
}

// The top object of a raw line (simdjson's padding readable after it),
// walked through `parser` into `doc`; false when the line is no object.
inline bool top_object(od::parser& parser, std::string_view line, od::document& doc, od::object& out) {
  if (parser.iterate(line.data(), line.size(), line.size() + simdjson::SIMDJSON_PADDING).get(doc) != simdjson::SUCCESS)
    return false;
  return doc.get_object().get(out) == simdjson::SUCCESS;
}

// Where the run of bytes from `at` that a JSON string holds as they are
// ends: at a quote, a backslash, a control character or a byte of 0x80 and
// above. Such a run is valid string content, with no escape to check.
std::size_t plain_run_end(const char* p, std::size_t at, std::size_t size);

// Where the first whole `needle` at or after `at`
// starts, or `size` when there is none. One pass over the bytes, however many
// of them are the needle's first byte.
std::size_t find(const char* p, std::size_t at, std::size_t size, std::string_view needle);

}  // namespace history::skim
