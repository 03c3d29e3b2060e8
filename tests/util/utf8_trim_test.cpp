#include "util/utf8.hpp"

#include <gtest/gtest.h>

TEST(Utf8Trim, OnlyUnicodeWhiteSpaceLeavesTheEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u3000\u00a0x\u2029\u0085", "x"},
      {"\x1c" "x\x1f", "\x1c" "x\x1f"},  // information separators are not White_Space
      {"\x80 x \x80", "\x80 x \x80"},    // a stray continuation byte is text
      {" x\xe3\x80", "x\xe3\x80"},       // a cut-off sequence is text
      {" x\xc2", "x\xc2"},
      {"\xe3\x80\x80", ""},
      {"   ", ""},
      {"", ""},
      {"\xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(util::trim_unicode_space(in), out) << in;
}
