/*
 * Splits text at a separator. The trimming forms share one pass that trims raw pieces and drops
 * the empty ones, while the single-character form returns views into the caller's text, which must
 * outlive them.
 */
#include "util/pieces.hpp"

#include "util/utf8.hpp"

namespace util {

std::vector<std::string> trimmed_pieces(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (auto& p : pieces)
    if (auto t = trim_unicode_space(p); !t.empty()) out.push_back(std::move(t));
  return out;
}

std::vector<std::string> trimmed_pieces(std::string_view text, std::string_view separator) {
  std::vector<std::string> raw;
  // An empty separator would match without moving the search on, so the whole text is one piece.
  if (separator.empty()) {
    raw.emplace_back(text);
    return trimmed_pieces(raw);
  }
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(separator, start);
    raw.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
  return trimmed_pieces(raw);
}

std::vector<std::string_view> split_pieces(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(separator, start);
    // Empty text ends here at once and gives one empty piece.
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace util
