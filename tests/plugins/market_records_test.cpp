// The index documents' reading rules: defaults, nulls, one bad row failing the
// whole document, and the download counts' range.
#include <string>

#include <gtest/gtest.h>

#include "plugins/market_records.hpp"

namespace {

namespace market = plugins::market;

TEST(MarketRecords, IndexRowsAndTheirDefaults) {
  // The first row shows that an empty name is allowed, an unknown key is ignored and a missing
  // description reads as empty.
  auto index = market::parse_index(
      R"([{"id":"a.b","repo":"o/r","name":"","extra":1},{"id":"c.d","repo":"o/s","name":"N","description":"D","author":"A"}])");
  ASSERT_TRUE(index) << index.error();
  ASSERT_EQ(index->size(), 2u);
  EXPECT_EQ((*index)[0].name, "");
  EXPECT_EQ((*index)[0].description, "");
  EXPECT_EQ((*index)[1].author, "A");

  // Each of these fails the whole index.
  for (const char* bad : {
           R"([{"id":"a.b","name":"x"}])",                                       // no repo
           R"([{"id":"a.b","repo":"o/r","name":5}])",                            // numeric name
           R"([{"id":"a.b","repo":"o/r","name":"x","description":null}])",       // null description
           R"([{"id":"a.b","repo":"o/r","name":"x","id":"c.d"}])",               // a key twice
           R"([{"id":"a.b","repo":"o/r","name":"x"},{"id":"c.d","repo":"o/r"}])",  // one bad row of two
           R"({"id":"a.b"})",
       })
    EXPECT_FALSE(market::parse_index(bad)) << bad;
}

TEST(MarketRecords, DetailFeaturedAndCounts) {
  // A null icon is accepted and reads as absent, and the missing tier and permissions come back
  // empty.
  auto detail = market::parse_detail(
      R"({"id":"a.b","version":"1.4.0","icon":null,"updatedAt":null,"sha256":{"manifest.json":"ab"}})");
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->tier, "");
  EXPECT_FALSE(detail->icon);
  EXPECT_TRUE(detail->permissions.empty());
  EXPECT_EQ(detail->sha256.at("manifest.json"), "ab");
  // In turn: no version, null where a list is expected, null where the hash map is expected, a
  // null inside a list, and a hash that is a number.
  for (const char* bad : {R"({"id":"a.b"})", R"({"id":"a.b","version":"1.0.0","permissions":null})",
                          R"({"id":"a.b","version":"1.0.0","sha256":null})",
                          R"({"id":"a.b","version":"1.0.0","screenshots":["x",null]})",
                          R"({"id":"a.b","version":"1.0.0","sha256":{"a":1}})"})
    EXPECT_FALSE(market::parse_detail(bad)) << bad;

  // A null tagline is allowed, and each row may leave out tagline or image; the id is what the
  // next check shows to be required.
  auto featured = market::parse_featured(R"([{"id":"a.b","tagline":null},{"id":"c.d","image":"x.png"}])");
  ASSERT_TRUE(featured) << featured.error();
  EXPECT_EQ((*featured)[1].image, "x.png");
  EXPECT_FALSE(market::parse_featured(R"([{"id":"a.b"},{"tagline":"t"}])"));

  // This is 2^64 - 1, the largest unsigned 64-bit value, and it must come through exactly; a
  // detour through a double would round it.
  auto counts = market::parse_download_counts(R"({"a.b":18446744073709551615,"c.d":0})");
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->at("a.b"), 18446744073709551615ull);
  // The third value is 2^64, one too many. The JSON library reads such a literal as a
  // floating-point number, so it has to be refused rather than converted.
  for (const char* bad : {R"({"a.b":-1})", R"({"a.b":1.5})", R"({"a.b":18446744073709551616})", R"({"a.b":null})",
                          R"([1])"})
    EXPECT_FALSE(market::parse_download_counts(bad)) << bad;
}

}  // namespace
