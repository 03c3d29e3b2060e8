// ASCII text helpers: case folding and hexadecimal digits, locale-independent.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace util {

// Inline: byte loops (the file search's among them) call these per byte.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// The value of one hexadecimal digit (either case), -1 for any other character.
int hex_digit_value(char c);
// Two lower-case hexadecimal digits a byte.
std::string hex_lower(std::span<const unsigned char> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace util
