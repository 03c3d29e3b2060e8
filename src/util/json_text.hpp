// JSON text written without building a JSON value first, for hot paths.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util {

// Appends `text` (valid UTF-8) as a JSON string, byte for byte what the JSON
// library's dump writes: only quote, backslash and control characters escaped.
void append_json_string(std::string& out, std::string_view text);

// Appends `value` as the JSON library's compact dump writes it (no spaces,
// UTF-8 kept as it is), the same bytes, and throws as it does on a string
// that is not valid UTF-8: a large answer's text is written a block at a
// time rather than a character at a time.
void append_json(std::string& out, const nlohmann::ordered_json& value);

// The exact size of `value`'s compact text when it is of the kinds most
// answers are, written without the general writer: printable ASCII text of
// up to 64 bytes, integers, booleans, null, and objects and arrays of up to
// 16 such members, one level deep; 0 for any other value.
std::size_t small_json_size(const nlohmann::ordered_json& value);
// Writes a value small_json_size measured at `d`, the same bytes
// append_json writes; returns the end.
char* write_small_json(char* d, const nlohmann::ordered_json& value);

}  // namespace util
