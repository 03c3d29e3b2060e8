#include "util/lowercase.hpp"

#include <glib.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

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

namespace {

// Whether lower-casing follows the common rules: a Turkish locale lowers I
// to a dotless i, a Lithuanian one keeps the dot of an i before an accent.
bool common_lowering() { return to_lower_full("I\xCC\x80\xC4\xB0") == "i\xCC\x80i\xCC\x87"; }

struct SourceTable {
  bool usable = false;
  std::unordered_map<char32_t, std::vector<char32_t>> sources;  // of lower-case characters other than themselves
  std::unordered_set<char32_t> in_longer;                       // parts of lower-case forms of two or more characters
};

// Only capital and title-case letters change when lower-cased, a capital
// sigma by the character after it (a letter or not): each is lowered alone
// and before a letter.
const SourceTable& source_table() {
  static const SourceTable table = [] {
    SourceTable t;
    if (!common_lowering()) return t;
    std::string text;
    std::u32string lowered;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
      if (cp == 0xD800) cp = 0xE000;
      const GUnicodeType type = g_unichar_type(static_cast<gunichar>(cp));
      if (type != G_UNICODE_UPPERCASE_LETTER && type != G_UNICODE_TITLECASE_LETTER) continue;
      for (std::string_view after : {"", "a"}) {
        text.clear();
        append_utf8(text, cp);
        text += after;
        std::string low = to_lower_full(text);
        // Lowering keeps the trailing "a"; a shorter text would hold no such letter.
        if (low.size() < after.size()) continue;
        low.erase(low.size() - after.size());
        decode_utf8(low, lowered);
        if (lowered.size() == 1) {
          if (lowered[0] == cp) continue;
          auto& list = t.sources[lowered[0]];
          if (std::find(list.begin(), list.end(), cp) == list.end()) list.push_back(cp);
        } else {
          t.in_longer.insert(lowered.begin(), lowered.end());
        }
      }
    }
    t.usable = true;
    return t;
  }();
  return table;
}

}  // namespace

std::vector<char32_t> lower_case_sources(char32_t cp) {
  if (!common_lowering()) return {};
  const SourceTable& t = source_table();
  if (!t.usable || t.in_longer.contains(cp)) return {};
  std::vector<char32_t> out;
  const GUnicodeType type = g_unichar_type(static_cast<gunichar>(cp));
  if (type != G_UNICODE_UPPERCASE_LETTER && type != G_UNICODE_TITLECASE_LETTER) {
    out.push_back(cp);
  } else {
    // A capital with no lower case of its own stays as it is.
    std::string one;
    append_utf8(one, cp);
    std::u32string lowered;
    if (decode_utf8(to_lower_full(one), lowered) && lowered.size() == 1 && lowered[0] == cp) out.push_back(cp);
  }
  if (auto it = t.sources.find(cp); it != t.sources.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

}  // namespace util
