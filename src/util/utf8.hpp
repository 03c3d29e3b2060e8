// UTF-8 text: validation, decoding and Unicode white space.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Decodes the well-formed sequence at `i` into `cp` and answers its length;
// 0 when it is not well-formed (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp);
bool valid_utf8(std::string_view text);
// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t cp);
// Decodes the whole text; false when any part is not well-formed.
bool decode_utf8(std::string_view text, std::u32string& out);
// Length of the invalid sequence at `i` (where decode_utf8 answers 0): the
// maximal subpart, a lead byte with the continuation bytes that could still
// have begun a well-formed sequence, at least 1.
std::size_t invalid_utf8_length(std::string_view text, std::size_t i);
// Length of the longest prefix that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view text);
// The text with each maximal invalid subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view text);
// A path as text for messages and answers: its bytes, those that are not
// UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// White space removed from both ends; bytes that are not UTF-8 count as text.
std::string trim_unicode_space(std::string_view text);
// The same, as a slice of the text; and white space removed from the start only.
std::string_view trim_unicode_space_view(std::string_view text);
std::string_view trim_start_unicode_space(std::string_view text);
// An optional text trimmed; none when it is absent or blank.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text);
// ASCII white space (blank, tab, line feed, carriage return, form feed, vertical tab)
// removed from both ends.
std::string_view trim_ascii_space(std::string_view text);
std::string trim_ascii_space_string(std::string_view text);
// The characters of an ASCII set (a format's own blanks, slashes...) removed
// from both ends, from the start only, or from the end only.
std::string_view trim_chars(std::string_view text, std::string_view chars);
std::string_view trim_start_chars(std::string_view text, std::string_view chars);
std::string_view trim_end_chars(std::string_view text, std::string_view chars);

// The first `n` characters of the text (a byte that is not UTF-8 counts as one).
std::string_view prefix_chars(std::string_view text, std::size_t n);
// How many characters (Unicode scalar values) the text holds, counted the same way.
std::size_t count_chars(std::string_view text);

// A random version-4 UUID, 36 lower-case hyphenated characters.
std::string new_uuid();

}  // namespace util
