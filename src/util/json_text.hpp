// JSON text written without building a JSON value first, for hot paths.
#pragma once
#include <string>
#include <string_view>

namespace util {

// Appends `text` (valid UTF-8) as a JSON string, byte for byte what the JSON
// library's dump writes: only quote, backslash and control characters escaped.
void append_json_string(std::string& out, std::string_view text);

}  // namespace util
