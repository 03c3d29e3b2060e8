// Diagnostics: each line names its component in brackets, and lines written
// by several threads at once come out whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/diag.hpp"

namespace diag_tests {

TEST(Diag, EveryComponentHasANameOfItsOwn) {
  std::set<std::string_view> seen;
  // The list is in alphabetical order, `web` last.
  for (int i = 0; i <= int(diag::Component::web); ++i) {
    auto name = diag::name(diag::Component(i));
    EXPECT_NE(name, "?") << i;
    EXPECT_EQ(name.find_first_of("[] \n"), std::string_view::npos) << name;
    EXPECT_TRUE(seen.insert(name).second) << name << " twice";
  }
}

TEST(Diag, LinesOfSeveralThreadsDoNotMix) {
  constexpr int kThreads = 4, kLines = 300;
  testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) diag::warn(diag::Component::engine, "writer {} line {} {}", t, i, "{x}");
      });
  }
  // A text that ends its line already gets no second newline.
  diag::error(diag::Component::cu_overlay, "last\n");
  std::istringstream out(testing::internal::GetCapturedStderr());
  std::vector<int> next(kThreads, 0);
  std::string line;
  int lines = 0;
  while (std::getline(out, line) && line.rfind("[engine] ", 0) == 0) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[engine] writer %d line %d {x}", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(line, "[cu-overlay] last");
  EXPECT_FALSE(std::getline(out, line)) << line;
}

}  // namespace diag_tests
