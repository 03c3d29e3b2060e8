// Full Unicode lower-casing (one character may change its byte length, as the
// Kelvin sign does), for comparisons that ignore case beyond ASCII.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The full lower-case form of UTF-8 text; text that is not valid UTF-8 comes
// back unchanged.
std::string to_lower_full(std::string_view text);

// When `text` begins, ignoring case, with `prefix` (both compared through
// their full lower-case forms, one character of `text` at a time), the byte
// length of the characters of `text` that matched; otherwise npos. The length
// always ends at a character boundary of `text`.
// Each character replaced by the first character of its lower-case form, so the
// folded text has as many characters as the text (a byte that is not UTF-8
// stands for itself as one character).
std::u32string fold_chars(std::string_view text);

std::size_t lower_prefix_length(std::string_view text, std::string_view prefix);

// A letter or a digit of any script (the CJK ideographs among them), by the
// same character tables as the lower-casing.
bool is_alphanumeric(char32_t cp);

// A character that only itself lower-cases to, and that lower-cases to
// itself: no case partner, no mark, no lower-case letter another letter's
// lower case could be (CJK ideographs, kana, digits, punctuation). Text whose
// lower-case form holds such a character holds the character itself.
bool lowers_only_from_itself(char32_t cp);

// Every character whose lower-case form, wherever it stands, can be just `cp`
// (`cp` itself among them when it lower-cases to itself). Empty when `cp` is
// also part of a longer lower-case form (the i of U+0130's), which no list of
// single characters covers, or when the lower-casing follows a locale's rules
// (Turkish, Lithuanian) rather than the common ones. The first call reads the
// whole character table once, which takes some milliseconds.
std::vector<char32_t> lower_case_sources(char32_t cp);

}  // namespace util
