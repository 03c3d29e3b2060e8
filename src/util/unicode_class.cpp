/*
 * Walks UTF-8 text one decoded character at a time, testing each against GLib's letter and digit
 * tables.
 */
#include "util/unicode_class.hpp"

#include <glib.h>

#include "util/utf8.hpp"

namespace util {

bool is_unicode_letter_or_digit(char32_t c) {
  return g_unichar_isalpha(static_cast<gunichar>(c)) || g_unichar_isdigit(static_cast<gunichar>(c));
}

bool is_letters_digits_or(std::string_view text, std::string_view extra) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    auto n = decode_utf8(text, i, cp);
    if (n == 0) return false;
    i += n;
    // Only ASCII reaches `extra`; a larger code point cut to a char could match wrongly.
    if (cp < 0x80 && extra.find(static_cast<char>(cp)) != std::string_view::npos) continue;
    if (!is_unicode_letter_or_digit(cp)) return false;
  }
  return true;
}

}  // namespace util
