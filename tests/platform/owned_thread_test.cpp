// Owned threads: named as the system shows them, joined by their owner, and
// a set of them joined whole, those its threads start meanwhile included.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "platform/thread.hpp"

namespace owned_thread_tests {

std::string own_thread_name() {
  std::ifstream in("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(OwnedThread, NamedAndJoinedByItsOwner) {
  struct Case {
    const char* given;
    const char* shown;
  };
  const Case cases[] = {{"run-reader", "run-reader"}, {"a-name-longer-than-the-kernel-keeps", "a-name-longer-t"}};
  for (const auto& c : cases) {
    std::promise<std::string> seen;
    auto name = seen.get_future();
    std::atomic<bool> ran_to_end{false};
    {
      platform::Thread t(c.given, [&] {
        seen.set_value(own_thread_name());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ran_to_end = true;
      });
      EXPECT_TRUE(t.joinable());
    }  // the owner's end waits for the body
    EXPECT_TRUE(ran_to_end) << c.given;
    EXPECT_EQ(name.get(), c.shown);
  }
}

TEST(OwnedThread, ASetJoinsWhatItsThreadsStartAndThenRefuses) {
  platform::ThreadSet set;
  std::atomic<int> ended{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  // Ended threads are joined as the next ones start: a long series holds none of them.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(set.start("short", [&] { ++ended; }));
  ASSERT_TRUE(set.start("parent", [&] {
    released.wait();
    // Started while join_all already waits: joined all the same.
    (void)set.start("child", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++ended;
    });
    ++ended;
  }));
  auto joined = std::async(std::launch::async, [&] { set.join_all(); });
  EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  joined.get();
  EXPECT_EQ(ended.load(), 22);
  bool ran = false;
  EXPECT_FALSE(set.start("late", [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace owned_thread_tests
