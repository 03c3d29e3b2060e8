/*
 * Escapes a text byte by byte in one pass, so multi-byte UTF-8 sequences come out unchanged.
 */
#include "util/quoted.hpp"

#include <fmt/format.h>

namespace util {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, since bytes from 0x80 up could otherwise be negative and pass the `< 0x20` test
  // below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += char(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace util
