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
