// Lossy UTF-8 decoding: one U+FFFD per maximal invalid subpart.
#include <random>

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(LossyUtf8, MaximalSubparts) {
  struct Case {
    std::string in, out;
    std::size_t prefix;
  };
  std::vector<Case> cases = {
      {"plain", "plain", 5},
      {"", "", 0},
      {"a\xE2\x82", "a" + R, 1},                    // a three-byte character cut short: one replacement
      {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC" + R, 3},
      {"\xF0\x9F\x98x", R + "x", 0},                 // four-byte lead with two good continuations
      {"\x80\x80", R + R, 0},                        // lone continuation bytes each count
      {"\xC0\xAF", R + R, 0},                        // overlong lead is never valid
      {"\xE0\x80\x80", R + R + R, 0},                // E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R, 0},                // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, 0},        // above U+10FFFF
      {"\xF5z", R + "z", 0},
      {"ok\xFF", "ok" + R, 2},
      {"\xE4\xB8\xADx\xE4", "\xE4\xB8\xADx" + R, 4},
  };
  for (auto& c : cases) {
    EXPECT_EQ(util::lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(util::valid_utf8_prefix(c.in), c.prefix) << testing::PrintToString(c.in);
    EXPECT_EQ(util::valid_utf8(c.in), c.prefix == c.in.size()) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(util::invalid_utf8_length("\xF0\x9F\x98", 0), 3u);
  EXPECT_EQ(util::invalid_utf8_length("\xE0\x80", 0), 1u);
}

// Long ASCII runs are taken a word at a time: the first non-ASCII byte must be
// found wherever it falls in or after a word, and either side of where a short
// text's ASCII lead ends and the vector check begins.
TEST(LossyUtf8, PrefixFindsTheFirstBadByteAtEveryOffset) {
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < 24; ++at) offsets.push_back(at);
  for (std::size_t at = 240; at < 272; ++at) offsets.push_back(at);
  for (std::size_t at : offsets) {
    std::string bad(at, 'a');
    bad += "\xFF";
    bad += std::string(9, 'b');
    EXPECT_EQ(util::valid_utf8_prefix(bad), at) << at;
    EXPECT_FALSE(util::valid_utf8(bad)) << at;
    std::string good(at, 'a');
    good += "\xE2\x82\xAC";
    good += std::string(at % 11, 'b');
    EXPECT_EQ(util::valid_utf8_prefix(good), good.size()) << at;
    EXPECT_TRUE(util::valid_utf8(good)) << at;
    EXPECT_EQ(util::valid_utf8_prefix(good.substr(0, at + 2)), at) << at;  // a character cut short
    EXPECT_FALSE(util::valid_utf8(good.substr(0, at + 2))) << at;
  }
}

// The prefix is found many bytes at a time: it must end where decoding one
// character at a time first fails, for every kind of fault at every offset
// and in texts of several strides. Counting characters takes the same fast
// path, and must count what stepping one character at a time counts.
TEST(LossyUtf8, PrefixAgreesWithDecodingOneCharacterAtATime) {
  const std::vector<std::string> pieces = {
      "a", "xyz ", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xE0\xBF\xBF", "\xED\x9F\xBF", "\xEE\x80\x80",
      "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF3\xBF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xD0\x96", "\xE6\x97\xA5",
      "abcdefghijklmnop"};
  const std::vector<std::string> faults = {
      "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xC2", "\xC2z", "\xE0\x9F\xBF", "\xE0\xA0", "\xED\xA0\x80",
      "\xEE\x80", "\xF0\x8F\xBF\xBF", "\xF0\x90\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xF8",
      "\xE6\x97\n", "\xD0\x96\x96"};
  auto decoded = [](const std::string& s) {
    std::size_t i = 0;
    char32_t cp;
    while (i < s.size()) {
      std::size_t n = util::decode_utf8(s, i, cp);
      if (n == 0) break;
      i += n;
    }
    return i;
  };
  auto counted = [](const std::string& s) {
    std::size_t count = 0;
    char32_t cp;
    for (std::size_t i = 0; i < s.size(); ++count) {
      std::size_t n = util::decode_utf8(s, i, cp);
      i += n == 0 ? 1 : n;
    }
    return count;
  };
  std::mt19937 rng(3);
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    for (unsigned k = rng() % (round % 3 == 0 ? 160 : 40); k > 0; --k) s += pieces[rng() % pieces.size()];
    if (round % 4 != 0) s.insert(rng() % (s.size() + 1), faults[rng() % faults.size()]);
    ASSERT_EQ(util::valid_utf8_prefix(s), decoded(s)) << testing::PrintToString(s);
    ASSERT_EQ(util::count_chars(s), counted(s)) << testing::PrintToString(s);
    // Cut short anywhere.
    const std::string cut = s.substr(0, rng() % (s.size() + 1));
    ASSERT_EQ(util::valid_utf8_prefix(cut), decoded(cut)) << testing::PrintToString(cut);
  }
  // Texts of many kilobytes are checked in blocks that end where a character
  // starts: a fault anywhere, a character across a block's end, and a text cut
  // short inside one must still end the prefix where decoding ends it.
  for (int round = 0; round < 300; ++round) {
    std::string s;
    const std::size_t size = 4000 + rng() % 40000;
    while (s.size() < size) s += pieces[rng() % pieces.size()];
    if (round % 4 != 0) s.insert(rng() % (s.size() + 1), faults[rng() % faults.size()]);
    ASSERT_EQ(util::valid_utf8_prefix(s), decoded(s)) << round;
    const std::string cut = s.substr(0, rng() % (s.size() + 1));
    ASSERT_EQ(util::valid_utf8_prefix(cut), decoded(cut)) << round;
    ASSERT_EQ(util::count_chars(cut), counted(cut)) << round;
  }
}

}  // namespace
