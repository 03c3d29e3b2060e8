/*
 * Checks that TRY returns the first failure: quarter(6) halves 6 to 3, then half(3) fails with
 * "odd".
 */
#include "util/result.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>

namespace {
util::Result<int> half(int v) {
  if (v % 2) return util::fail("odd");
  return v / 2;
}
util::Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY(half(h));
}
}  // namespace

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_GT(util::now_ms(), 1'600'000'000'000);
}
