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

TEST(Result, MustUnwrapsOrEndsTheProgramWithTheFailure) {
  EXPECT_EQ(MUST(half(8)), 4);
  EXPECT_DEATH(MUST(half(3)), "half\\(3\\) failed: odd");
  // A named result is taken only as std::move(...): TRY and MUST move out of it.
  auto named = half(4);
  EXPECT_EQ(MUST(std::move(named)), 2);
}
