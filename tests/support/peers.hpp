// A pinned peer the test runs against (an npm CLI or package, sshd, Xvfb,
// Chromium) that is missing: on a developer's machine the test skips with the
// reason; under CI (the CI variable set) it fails, since the install step must
// have put the peer in place.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

namespace testing_support {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

}  // namespace testing_support

// Used as GTEST_SKIP(): `ORVANE_SKIP_WITHOUT_PEER() << "why";`
#define ORVANE_SKIP_WITHOUT_PEER()                                                                   \
  return GTEST_MESSAGE_("a pinned peer is missing", ::testing_support::under_ci()                    \
                                                         ? ::testing::TestPartResult::kFatalFailure \
                                                         : ::testing::TestPartResult::kSkip)
