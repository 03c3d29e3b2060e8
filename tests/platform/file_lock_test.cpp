/*
 * Checks that a file's lock follows the file and not the spelling of its path, first by comparing
 * keys and then by having a second thread wait on another spelling.
 */
#include "platform/file_lock.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;

TEST(FileLock, SpellingsOfOneFileShareTheLockAndOtherFilesDoNot) {
  auto dir = fs::temp_directory_path() / ("file-lock-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir, dir / "link");
  auto file = dir / "config.toml";  // need not exist

  EXPECT_EQ(platform::file_lock_key(file), platform::file_lock_key(dir / "sub" / ".." / "config.toml"));
  EXPECT_EQ(platform::file_lock_key(file), platform::file_lock_key(dir / "link" / "config.toml"));
  EXPECT_NE(platform::file_lock_key(file), platform::file_lock_key(dir / "other.toml"));

  std::atomic<bool> entered{false};
  // Declared outside the block so that it is joined after the lock is released; joining while it
  // is held would wait forever.
  std::thread other;
  {
    auto held = platform::lock_file(dir / "link" / "config.toml");
    // A different file is not blocked by it.
    { auto unrelated = platform::lock_file(dir / "other.toml"); }
    other = std::thread([&] {
      auto mine = platform::lock_file(dir / "sub" / ".." / "config.toml");
      entered = true;
    });
    // Gives the thread time to get in wrongly; if it starts late the check still passes, so a slow
    // machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load()) << "a second holder got in while the first held the lock";
  }
  other.join();
  EXPECT_TRUE(entered.load());
  fs::remove_all(dir);
}
