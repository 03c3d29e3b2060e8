#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "history/record_skim.hpp"

namespace {

namespace skim = history::skim;

constexpr std::string_view key = "\"data\":\"";

std::size_t expected_find(std::string_view text, std::size_t at) {
  auto found = text.find(key, at);
  return found == std::string_view::npos ? text.size() : found;
}

// Every way the key's candidate bytes (its first, second and last-but-one)
// can sit against the scan's 16- and 32-byte blocks: the key whole at each
// offset over three blocks, cut short by the end of the text at each of its
// bytes, and behind near misses that share its candidate bytes or its
// prefix. Each search is checked against a plain search of the same text,
// from every start around the key.
TEST(RecordSkim, FindAgreesWithAPlainSearchAtEveryBlockEdge) {
  const std::vector<std::string> fillers = {
      std::string(100, 'x'),
      std::string(100, '"'),
      // Bytes that are no UTF-8, and the first two of the key, everywhere.
      std::string(50, '\xff') + std::string(50, '\x80'),
      [] {
        std::string s;
        while (s.size() < 100) s += "\"d";
        return s;
      }(),
  };
  const std::vector<std::string> decoys = {
      "", "\"data\"", "\"data\":", "\"dat\":\"", "\"d    :\"", "\"data\" \"", "\"DATA\":\"", "\"d\xff\xff\xff\xff:\"",
  };
  std::size_t checked = 0;
  for (const auto& filler : fillers)
    for (const auto& decoy : decoys)
      for (std::size_t offset = 0; offset <= 70; ++offset)
        for (std::size_t kept = 0; kept <= key.size(); ++kept) {
          // The decoy first, then the key (whole or cut at the text's end)
          // starting `offset` bytes in.
          std::string text = filler.substr(0, offset);
          if (decoy.size() <= offset) text.replace(offset - decoy.size(), decoy.size(), decoy);
          text += key.substr(0, kept);
          if (kept == key.size()) text += filler.substr(0, (offset * 7) % 40);
          for (std::size_t at : {std::size_t{0}, offset > 0 ? offset - 1 : 0, offset, offset + 1}) {
            if (at > text.size()) continue;
            ASSERT_EQ(skim::find(text.data(), at, text.size(), key), expected_find(text, at))
                << "offset " << offset << ", key bytes " << kept << ", from " << at << ", decoy " << decoy
                << ", text size " << text.size();
            ++checked;
          }
        }
  EXPECT_GT(checked, 10'000u);
}

// A search that stops short of the buffer's end never reads a key that
// runs past that end, even when the bytes after it would complete it.
TEST(RecordSkim, FindStopsAtTheGivenSize) {
  std::string text = std::string(61, 'x') + std::string(key) + std::string(64, 'y');
  const std::size_t start = 61;
  for (std::size_t size = start; size <= start + key.size(); ++size)
    EXPECT_EQ(skim::find(text.data(), 0, size, key), size == start + key.size() ? start : size) << size;
}

// Needles too short for the three-byte screen (and the empty one) are
// found as a plain search finds them, at either end and in long text.
TEST(RecordSkim, ShortNeedlesAreFoundAsAPlainSearchFindsThem) {
  const std::string text = std::string(70, '"') + "ab" + std::string(70, 'x') + "a";
  for (std::string_view needle : {std::string_view(""), std::string_view("a"), std::string_view("ab"),
                                  std::string_view("\"\""), std::string_view("xa"), std::string_view("zz")})
    for (std::size_t at : {std::size_t{0}, std::size_t{69}, std::size_t{71}, text.size() - 1, text.size()}) {
      auto plain = std::string_view(text).find(needle, at);
      EXPECT_EQ(skim::find(text.data(), at, text.size(), needle), plain == std::string_view::npos ? text.size() : plain)
          << "needle '" << needle << "' from " << at;
    }
}

}  // namespace
