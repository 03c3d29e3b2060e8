/*
 * Checks the base64 encoder, decoder and validity test against each other and against fixed texts,
 * including malformed ones that must be refused.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <random>

TEST(Base64, RoundTripsEveryTailLength) {
  std::mt19937 rng(7);
  // Lengths 0 to 39 cover all three remainders modulo 3, so endings with no, one and two padding
  // signs all occur. The fixed seed gives the same bytes on each run.
  for (std::size_t len = 0; len < 40; ++len) {
    std::string bytes(len, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const auto text = util::base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    const auto back = util::base64_decode(text);
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(util::base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(util::base64_encode("ABC"), "QUJD");
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // QR== differs from QQ== only in bits that no output byte uses; refusing it leaves one accepted
  // text for each byte string.
  const Case cases[] = {
      {"", std::string()},
      {"QUJD", std::string("ABC")},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"+/8=", std::string("\xfb\xff")},
      {"QQ", std::nullopt},        // padding missing
      {"QUI", std::nullopt},
      {"QR==", std::nullopt},      // trailing bits not zero
      {"QUJ=", std::nullopt},
      {"QQ=A", std::nullopt},      // padding inside the last group
      {"QQ==QUJD", std::nullopt},  // padding before the end
      {"====", std::nullopt},
      {"Q===", std::nullopt},
      {"QUJD\n", std::nullopt},    // no white space skipped
      {"QU JD", std::nullopt},
      {"-_8=", std::nullopt},      // URL-safe alphabet refused
      {"QUJD=", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::base64_decode(c.text), c.bytes) << '"' << c.text << '"';
    // The validity test has to agree with the decoder on each text.
    EXPECT_EQ(util::base64_valid(c.text), c.bytes.has_value()) << '"' << c.text << '"';
  }
}
