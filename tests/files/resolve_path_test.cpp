#include "files/resolve_path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using testing_support::ScratchDir;

TEST(ResolvePath, CanonicalFormsAndMissingLastNames) {
  ScratchDir dir("resolve");
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "ws" / "sub");
  testing_support::write_file(root / "ws" / "a.txt", "x");
  fs::create_directory_symlink(root / "ws" / "sub", root / "link");
  const std::string r = root.string();
  struct Case {
    std::string input;
    std::string expected;  // a path, or the error text
    bool ok;
  };
  const Case cases[] = {
      {r + "/ws/a.txt", r + "/ws/a.txt", true},
      {r + "/ws/./sub/../a.txt", r + "/ws/a.txt", true},
      {r + "/link", r + "/ws/sub", true},                     // links followed
      {r + "/link/new.png", r + "/ws/sub/new.png", true},     // missing last name through a link
      {r + "/ws/new.txt", r + "/ws/new.txt", true},
      {r + "/ws/new-dir/", r + "/ws/new-dir", true},          // trailing separator
      {r + "/ws/a/b.txt", "cannot resolve " + r + "/ws/a: No such file or directory", false},
      {r + "/ws/gone/..", "cannot resolve " + r + "/ws/gone: No such file or directory", false},
      {"nowhere-here.txt", "cannot resolve nowhere-here.txt", false},  // bare name, no folder
      {"", "cannot resolve ", false},
  };
  for (const auto& c : cases) {
    auto got = files::resolve_path(c.input);
    ASSERT_EQ(got.has_value(), c.ok) << c.input << " -> " << (got ? got->string() : got.error());
    EXPECT_EQ(c.ok ? got->string() : got.error(), c.expected) << c.input;
  }
}

TEST(ResolvePath, RelativeAgainstWorkingDirectory) {
  ScratchDir dir("resolve-rel");
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory(root / "in");
  const auto old = fs::current_path();
  fs::current_path(root);
  auto existing = files::resolve_path("in");
  auto missing = files::resolve_path("in/x.png");
  auto climbing = files::resolve_path("in/../in/y.png");
  fs::current_path(old);
  ASSERT_TRUE(existing && missing && climbing);
  EXPECT_EQ(*existing, root / "in");
  EXPECT_EQ(*missing, root / "in" / "x.png");
  EXPECT_EQ(*climbing, root / "in" / "y.png");
}

// Where a path leads whether it exists or not: the walk a tool creating the
// missing folders one by one would take, links and ".." included.
TEST(ResolveNearest, MissingNamesLinksAndClimbs) {
  ScratchDir dir("nearest");
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "ws" / "sub");
  fs::create_directories(root / "outside" / "deep");
  testing_support::write_file(root / "ws" / "a.txt", "x");
  fs::create_directory_symlink(root / "outside" / "deep", root / "ws" / "out");
  fs::create_symlink(root / "outside" / "made.txt", root / "ws" / "dangling");
  fs::create_symlink("../outside", root / "ws" / "rel");
  fs::create_symlink(root / "ws" / "loop", root / "ws" / "loop");
  const std::string r = root.string();
  struct Case {
    std::string input, expected;  // a path, or "fail"
  };
  const Case cases[] = {
      {r + "/ws/a.txt", r + "/ws/a.txt"},
      {r + "/ws/new/deeper/x", r + "/ws/new/deeper/x"},               // nearest ancestor: ws
      {r + "/ws/new/../../outside/x", r + "/outside/x"},              // ".." cancels the missing name
      {r + "/ws/new/../sub/x", r + "/ws/sub/x"},                      // back among existing names
      {r + "/ws/out/../x", r + "/outside/x"},                         // ".." of a link's target, as the kernel
      {r + "/ws/out/new/x", r + "/outside/deep/new/x"},
      {r + "/ws/dangling", r + "/outside/made.txt"},                  // a dangling link leads to its target
      {r + "/ws/rel/x", r + "/outside/x"},                            // a relative target from the link's folder
      {r + "/ws/a.txt/../sub", r + "/ws/sub"},
      {"/../" + r.substr(1) + "/ws//./sub/", r + "/ws/sub"},
      {r + "/ws/loop/x", "fail"},
  };
  for (const auto& c : cases) {
    auto got = files::resolve_nearest(c.input);
    EXPECT_EQ(got ? got->string() : "fail", c.expected) << c.input;
  }
}
