// Unicode character classes (GLib's tables), for texts a rule restricts to
// letters and digits in the Unicode sense.
#pragma once
#include <string_view>

namespace util {

// A letter (any L category) or a decimal digit (Nd).
bool is_unicode_letter_or_digit(char32_t c);
// Not empty, and every character a Unicode letter, a decimal digit or one of
// `extra` (ASCII); false for text that is not UTF-8.
bool is_letters_digits_or(std::string_view text, std::string_view extra);

}  // namespace util
