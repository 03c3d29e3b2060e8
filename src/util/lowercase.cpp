#include "util/lowercase.hpp"

#include <glib.h>

#include "util/utf8.hpp"

namespace util {

std::string to_lower_full(std::string_view text) {
  if (!valid_utf8(text)) return std::string(text);
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  if (!lowered) return std::string(text);
  std::string out(lowered);
  g_free(lowered);
  return out;
}

std::u32string fold_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      cp = static_cast<unsigned char>(text[i]);
      len = 1;
    }
    out.push_back(static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(cp))));
    i += len;
  }
  return out;
}

std::size_t lower_prefix_length(std::string_view text, std::string_view prefix) {
  const std::string want = to_lower_full(prefix);
  std::size_t matched = 0;  // bytes of `want` consumed
  std::size_t i = 0;        // bytes of `text` consumed
  while (matched < want.size()) {
    if (i >= text.size()) return std::string_view::npos;
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) return std::string_view::npos;
    std::string lowered = to_lower_full(text.substr(i, len));
    // The character's whole lower-case form must fit what is left of the prefix.
    if (want.compare(matched, lowered.size(), lowered) != 0 || matched + lowered.size() > want.size())
      return std::string_view::npos;
    matched += lowered.size();
    i += len;
  }
  return i;
}

bool is_alphanumeric(char32_t cp) { return g_unichar_isalnum(static_cast<gunichar>(cp)) != 0; }

bool lowers_only_from_itself(char32_t cp) {
  const auto c = static_cast<gunichar>(cp);
  // The letters that other characters lower-case to: i from U+0130, k from the Kelvin sign.
  if (cp < 0x80) return cp != 'i' && cp != 'k' && cp != 'I' && cp != 'K';
  switch (g_unichar_type(c)) {
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_CONNECT_PUNCTUATION:
    case G_UNICODE_DASH_PUNCTUATION:
    case G_UNICODE_OPEN_PUNCTUATION:
    case G_UNICODE_CLOSE_PUNCTUATION:
    case G_UNICODE_INITIAL_PUNCTUATION:
    case G_UNICODE_FINAL_PUNCTUATION:
    case G_UNICODE_OTHER_PUNCTUATION:
    case G_UNICODE_SPACE_SEPARATOR:
      break;
    default:
      return false;
  }
  return g_unichar_tolower(c) == c && g_unichar_toupper(c) == c && g_unichar_totitle(c) == c;
}

}  // namespace util
