// The snippet of a LIKE hit, marked where the folded words match.
#include <algorithm>
#include <utility>

#include "history/message_search.hpp"
#include "util/lowercase.hpp"
#include "util/utf8.hpp"

namespace history::search {

namespace {

constexpr std::size_t context_before = 60;
constexpr std::size_t window_chars = 120;
constexpr std::string_view ellipsis = "\xE2\x80\xA6";

// Byte offsets of each character of the text, and one past the end; a byte
// that is not UTF-8 counts as one character, as fold_chars counts it.
std::vector<std::size_t> char_offsets(std::string_view text) {
  std::vector<std::size_t> out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    out.push_back(i);
    char32_t cp = 0;
    std::size_t len = util::decode_utf8(text, i, cp);
    i += len == 0 ? 1 : len;
  }
  out.push_back(text.size());
  return out;
}

// Appends characters [from, to) of the window, joining the last part when it has the same flag.
void push_part(std::vector<SnippetPart>& parts, std::string_view text, const std::vector<std::size_t>& offsets,
               std::size_t from, std::size_t to, bool marked) {
  if (from >= to) return;
  auto bytes = text.substr(offsets[from], offsets[to] - offsets[from]);
  if (!parts.empty() && parts.back().marked == marked)
    parts.back().text.append(bytes);
  else
    parts.push_back({std::string(bytes), marked});
}

}  // namespace

std::optional<std::size_t> find_chars(const std::u32string& haystack, const std::u32string& needle) {
  auto at = haystack.find(needle);
  if (at == std::u32string::npos) return std::nullopt;
  return at;
}

std::vector<SnippetPart> like_snippet(std::string_view text, const std::vector<std::u32string>& folded_words) {
  const std::u32string folded = util::fold_chars(text);
  const auto offsets = char_offsets(text);
  const std::size_t length = folded.size();
  std::optional<std::size_t> first;
  for (auto& word : folded_words)
    if (auto at = find_chars(folded, word)) first = first ? std::min(*first, *at) : *at;
  std::vector<SnippetPart> parts;
  if (!first) {
    push_part(parts, text, offsets, 0, std::min(length, window_chars), false);
    return parts;
  }
  const std::size_t start = *first >= context_before ? *first - context_before : 0;
  const std::size_t end = std::min(length, *first + window_chars);
  const std::u32string window = folded.substr(start, end - start);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (auto& word : folded_words) {
    if (word.empty()) continue;
    for (std::size_t at = window.find(word); at != std::u32string::npos; at = window.find(word, at + word.size()))
      ranges.emplace_back(at, at + word.size());
  }
  std::sort(ranges.begin(), ranges.end());
  std::size_t cursor = 0;
  for (auto [from, to] : ranges) {
    if (from < cursor) continue;
    push_part(parts, text, offsets, start + cursor, start + from, false);
    push_part(parts, text, offsets, start + from, start + to, true);
    cursor = to;
  }
  push_part(parts, text, offsets, start + cursor, end, false);
  // The ellipses stand apart: never merged with the text beside them.
  if (*first > context_before) parts.insert(parts.begin(), SnippetPart{std::string(ellipsis), false});
  if (end < length) parts.push_back({std::string(ellipsis), false});
  return parts;
}

// A read transaction on a search connection. Begun by a read, so the state it
}  // namespace history::search
