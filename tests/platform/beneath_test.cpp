// Links below a folder that came from elsewhere: followed while they stay inside
// it, refused once they lead out, by the kernel's confinement and by the walk
// name by name that stands in for it, and against a link swapped in mid-use.
#include "platform/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <cstring>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace beneath_test {

namespace fs = std::filesystem;
namespace beneath = platform::beneath;
using testing_support::read_file;
using testing_support::write_file;

// What opening `rel` for reading gives: the text, or the errno's name.
std::string opened(const beneath::Folder& box, const fs::path& rel) {
  auto bytes = box.read_capped(rel, 1 << 20);
  if (bytes) return *bytes;
  if (bytes.error().kind == platform::file_read::Error::Kind::NotRegular) return "<not regular>";
  switch (bytes.error().error) {
    case beneath::kOutside: return "<outside>";
    case EXDEV: return "<cross-device>";
    case ELOOP: return "<loop>";
    case ENOENT: return "<missing>";
    default: return "<errno " + std::to_string(bytes.error().error) + ">";
  }
}

// The folder `box` beside `outside` and an own `store`, with links of every
// kind that stays inside and of every kind that leads out.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    beneath::use_openat2_for_tests(GetParam());
    write_file(outside / "secret.txt", "SECRET");
    fs::create_directories(outside / "dir");
    write_file(store / "own.txt", "OWN");
    write_file(box / "file.txt", "F");
    write_file(box / "sub" / "inner.txt", "I");
    fs::create_symlink("file.txt", box / "rel-in");
    fs::create_directory_symlink("sub", box / "rel-sub");
    fs::create_symlink(box / "file.txt", box / "abs-in");
    fs::create_symlink("sub/../file.txt", box / "up-in");
    fs::create_symlink("rel-in", box / "chain");
    fs::create_symlink("../file.txt", box / "sub" / "back");
    fs::create_symlink("missing.txt", box / "dangling-in");
    fs::create_symlink("../outside/secret.txt", box / "rel-out");
    fs::create_symlink(outside / "secret.txt", box / "abs-out");
    fs::create_directory_symlink("../outside", box / "dir-out");
    fs::create_symlink("../outside/missing.txt", box / "dangling-out");
    fs::create_symlink("rel-out", box / "chain-out");
    fs::create_symlink("../../outside/secret.txt", box / "sub" / "climb");
    fs::create_symlink("/proc/self/root" + (outside / "secret.txt").string(), box / "magic");
    fs::create_symlink("loop", box / "loop");
    fs::create_symlink(store / "own.txt", box / "to-store");
  }
  void TearDown() override { beneath::use_openat2_for_tests(true); }

  testing_support::ScratchDir scratch{"beneath"};
  const fs::path root = fs::canonical(scratch.path());
  const fs::path box = root / "box", outside = root / "outside", store = root / "store";
};

TEST_P(Beneath, LinksInsideAreFollowedAndLinksOutStandForNothing) {
  auto folder = beneath::Folder::open(box);
  ASSERT_TRUE(folder);
  const std::pair<const char*, const char*> cases[] = {
      {"file.txt", "F"},          {"rel-in", "F"},          {"abs-in", "F"},
      {"up-in", "F"},             {"chain", "F"},           {"sub/inner.txt", "I"},
      {"rel-sub/inner.txt", "I"}, {"sub/back", "F"},        {"rel-sub/back", "F"},
      {"dangling-in", "<missing>"}, {"sub", "<not regular>"},
      {"rel-out", "<outside>"},   {"abs-out", "<outside>"}, {"dir-out/secret.txt", "<outside>"},
      {"dangling-out", "<outside>"}, {"chain-out", "<outside>"}, {"sub/climb", "<outside>"},
      {"rel-sub/climb", "<outside>"}, {"../outside/secret.txt", "<outside>"}, {"magic", "<outside>"},
      {"loop", "<loop>"},         {"to-store", "<outside>"},
  };
  for (const auto& [rel, want] : cases) EXPECT_EQ(opened(*folder, rel), want) << rel;

  // A link into an own store is followed, confined to the store.
  auto with_store = beneath::Folder::open(box, {store});
  ASSERT_TRUE(with_store);
  EXPECT_EQ(opened(*with_store, "to-store"), "OWN");
  EXPECT_EQ(opened(*with_store, "abs-out"), "<outside>");

  // What each name is, and where a write to it lands.
  auto st = folder->stat("rel-sub");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  EXPECT_EQ(folder->stat("dir-out").error(), beneath::kOutside);
  auto lst = folder->lstat("dir-out");
  ASSERT_TRUE(lst);
  EXPECT_TRUE(S_ISLNK(lst->st_mode));
  EXPECT_EQ(folder->lstat("dir-out/secret.txt").error(), beneath::kOutside);
  auto place = folder->locate("chain");
  ASSERT_TRUE(place);
  EXPECT_EQ(place->name, "file.txt");
  place = folder->locate("rel-sub/back");
  ASSERT_TRUE(place);
  EXPECT_EQ(place->name, "file.txt");
  place = folder->locate("dangling-in");
  ASSERT_TRUE(place);
  EXPECT_EQ(place->name, "missing.txt");
  EXPECT_EQ(folder->locate("dangling-out").error(), beneath::kOutside);
  EXPECT_EQ(folder->locate("dir-out/new.txt").error(), beneath::kOutside);

  // Listing, creating and making folders through a link out do nothing there.
  EXPECT_EQ(folder->names("dir-out").error(), beneath::kOutside);
  auto names = folder->names("rel-sub");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"back", "climb", "inner.txt"}));
  EXPECT_EQ(folder->open_at("dir-out/new.txt", O_WRONLY | O_CREAT, 0600).error(), beneath::kOutside);
  EXPECT_EQ(folder->open_at("dangling-out", O_WRONLY | O_CREAT, 0600).error(), beneath::kOutside);
  EXPECT_EQ(folder->make_folder("dir-out/made").error(), beneath::kOutside);
  EXPECT_EQ(folder->folder("dir-out").error(), beneath::kOutside);
  EXPECT_EQ(testing_support::folder_names(outside), (std::vector<std::string>{"dir", "secret.txt"}));
  EXPECT_EQ(folder->open_at("dangling-out", O_WRONLY | O_CREAT | O_EXCL, 0600).error(), EEXIST);
  EXPECT_TRUE(folder->open_at("rel-sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(box / "sub" / "new.txt")));
  auto made = folder->make_folder("a/b");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path(), box / "a" / "b");
  EXPECT_TRUE(fs::is_directory(box / "a" / "b"));

  // A folder that is itself a link out of its base is not opened.
  EXPECT_EQ(beneath::Folder::open_below(box, "dir-out").error(), beneath::kOutside);
  auto sub = beneath::Folder::open_below(box, "rel-sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->path(), box / "rel-sub");
  EXPECT_EQ(sub->real_path(), box / "sub");
  // Inside that folder, the way back up is a way out of it.
  EXPECT_EQ(opened(*sub, "back"), "<outside>");
  EXPECT_EQ(opened(*sub, "inner.txt"), "I");
}

// A name swapped between a regular file and a link out, and a folder swapped
// between a real folder and a link out, while they are read: no read ever
// answers what lies outside, and both sides of the swap are met.
TEST_P(Beneath, ASwapBetweenCheckAndUseNeverLeadsOut) {
  write_file(box / "real-dir" / "secret.txt", "INSIDE");
  write_file(outside / "dir" / "secret.txt", "SECRET");
  auto folder = beneath::Folder::open(box);
  ASSERT_TRUE(folder);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      const auto tmp = box / ".swap";
      std::error_code ec;
      fs::remove(tmp, ec);
      if (i % 2)
        write_file(tmp, "INSIDE");
      else
        fs::create_symlink(outside / "secret.txt", tmp, ec);
      fs::rename(tmp, box / "swapped", ec);
      fs::remove(box / ".dswap", ec);
      if (i % 2)
        fs::create_directory_symlink("real-dir", box / ".dswap", ec);
      else
        fs::create_directory_symlink(outside / "dir", box / ".dswap", ec);
      fs::rename(box / ".dswap", box / "dswapped", ec);
    }
  });
  int inside = 0, refused = 0, admitted = 0;
  for (int i = 0; i < 4000; ++i) {
    for (const char* rel : {"swapped", "dswapped/secret.txt"}) {
      const auto got = opened(*folder, rel);
      if (got == "INSIDE")
        ++inside;
      else if (got == "SECRET")
        ++admitted;
      else
        ++refused;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(admitted, 0);
  EXPECT_GT(inside, 0);
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, Beneath, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

}  // namespace beneath_test

namespace beneath_reason_test {

// A rename between two file systems fails with EXDEV too: that is no link.
TEST(BeneathReason, OnlyALinkOutIsCalledOne) {
  EXPECT_EQ(platform::beneath::reason(platform::beneath::kOutside), "a link leads outside its folder");
  EXPECT_EQ(platform::beneath::reason(EXDEV), std::strerror(EXDEV));
  EXPECT_NE(platform::beneath::kOutside, EXDEV);
}

}  // namespace beneath_reason_test
