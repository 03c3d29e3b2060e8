// Also built on its own with libstdc++'s debug mode (tests/CMakeLists.txt),
// which aborts on an iterator stepped past a path's end.
#include "util/path_inside.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct InsideCase {
  const char* path;
  const char* root;
  bool compared;  // with "." compared as a name
  bool skipped;   // with "." counted as nothing
};

}  // namespace

TEST(PathInside, ByWholeNames) {
  const InsideCase cases[] = {
      {"/a/b", "/a/b", true, true},      // equal paths are inside
      {"/a/b/c", "/a/b", true, true},
      {"/a/bc", "/a/b", false, false},   // a prefix that is not a whole name
      {"/a/b", "/a/bc", false, false},
      {"/a", "/a/b", false, false},      // the root's parent
      {"/a/b", "/a/b/", true, true},     // a trailing separator on the root, path equal
      {"/a/b/", "/a/b/", true, true},
      {"/a/b/", "/a/b", true, true},
      {"/a/b/c", "/a/b/", true, true},
      {"/a/bc", "/a/b/", false, false},
      {"/a//b///c", "/a/b", true, true}, // repeated separators
      {"/a/./b", "/a/b", false, true},
      {"/a/b/c", "/a/b/.", false, true},
      {"/a/b", "/a/./b/", false, true},
      {"/a/b/../c", "/a/b", true, true}, // ".." is a name: resolving it is the caller's
      {"/a/c", "/a/b/..", false, false},
      {"/", "/", true, true},
      {"/a", "/", true, true},
      {"a/b", "a", true, true},          // relative paths
      {"a/b", "/a", false, false},
      {"/a/b", "a", false, false},
      {"./a", "a", false, true},
      {"a", "", true, true},             // an empty root holds every path
      {"/a", "", true, true},
      {"", "/", false, false},
      {"", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::path_inside(c.path, c.root), c.compared) << c.path << " in " << c.root;
    EXPECT_EQ(util::path_inside(c.path, c.root, util::DotNames::Skipped), c.skipped) << c.path << " in " << c.root;
  }
}

TEST(PathInside, TheNamesBelowTheRoot) {
  struct BelowCase {
    const char* path;
    const char* root;
    util::DotNames dots;
    const char* rest;
  };
  const BelowCase cases[] = {
      {"/a/b/c/d", "/a/b", util::DotNames::Compared, "c/d"},
      {"/a/b", "/a/b/", util::DotNames::Compared, ""},
      {"/a/b/", "/a/b", util::DotNames::Compared, ""},
      {"/a/b/c/", "/a/b/", util::DotNames::Compared, "c"},
      {"/a/b/./c/.", "/a/b", util::DotNames::Compared, "./c/."},
      {"/a/b/./c/.", "/a/b", util::DotNames::Skipped, "c"},
      {"/a/b/../c", "/a/b", util::DotNames::Compared, "../c"},
  };
  for (const auto& c : cases) {
    auto rest = util::path_below(c.path, c.root, c.dots);
    ASSERT_TRUE(rest) << c.path;
    EXPECT_EQ(rest->native(), c.rest) << c.path;
  }
  EXPECT_FALSE(util::path_below("/a/bc/d", "/a/b"));
}
