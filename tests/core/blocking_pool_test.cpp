#include "core/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Tasks that hold their thread until released, counting how many run at once.
struct HeldTasks {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int peak = 0;
  int finished = 0;
  bool released = false;

  std::function<void()> task() {
    return [this] {
      std::unique_lock lock(mutex);
      ++running;
      peak = std::max(peak, running);
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
      --running;
      ++finished;
      changed.notify_all();
    };
  }
  bool wait_running(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return running >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

}  // namespace

TEST(BlockingPool, StartsThreadsOnlyWhenEveryOneIsBusy) {
  runtime::BlockingPool pool(8);
  EXPECT_EQ(pool.thread_count(), 0u);

  // One task at a time, each posted once the thread waits again: the first
  // thread serves them all.
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> done{false};
    pool.post([&done] { done = true; });
    while (!done || pool.idle_count() != 1) std::this_thread::yield();
  }
  EXPECT_EQ(pool.thread_count(), 1u);
  pool.join();
}

TEST(BlockingPool, UnderLoadRunsTheMaximumAtOnceAndQueuesTheRest) {
  constexpr int kMax = 6;
  runtime::BlockingPool pool(kMax);
  HeldTasks held;
  for (int i = 0; i < kMax + 4; ++i) pool.post(held.task());
  ASSERT_TRUE(held.wait_running(kMax));
  // The queued ones wait for a free thread rather than getting one of their own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(held.mutex);
    EXPECT_EQ(held.running, kMax);
  }
  EXPECT_EQ(pool.thread_count(), std::size_t(kMax));
  held.release();
  pool.join();
  EXPECT_EQ(held.finished, kMax + 4);
  EXPECT_EQ(held.peak, kMax);
}

TEST(BlockingPool, JoinRunsQueuedWorkAndWhatItPostsThenDropsLaterPosts) {
  runtime::BlockingPool pool(2);
  std::atomic<int> ran{0};
  HeldTasks held;
  pool.post(held.task());
  ASSERT_TRUE(held.wait_running(1));
  for (int i = 0; i < 5; ++i)
    pool.post([&] {
      ++ran;
      pool.post([&] { ++ran; });
    });
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held.release();
  });
  pool.join();
  releaser.join();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(pool.thread_count(), 0u);

  pool.post([&] { ++ran; });
  pool.join();
  EXPECT_EQ(ran.load(), 10);
}

TEST(BlockingPool, LanesTakeTurnsAndKeepTheirOwnOrder) {
  runtime::BlockingPool pool(1);
  HeldTasks held;
  pool.post(held.task());
  ASSERT_TRUE(held.wait_running(1));
  // A burst on one lane, then one task on another lane and one plain post:
  // those two wait for one task of the burst, not for all of it.
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      order.push_back(what);
    };
  };
  auto burst = std::make_shared<runtime::BlockingLane>();
  auto other = std::make_shared<runtime::BlockingLane>();
  for (int i = 0; i < 4; ++i) pool.post(burst, note("burst" + std::to_string(i)));
  pool.post(other, note("other"));
  pool.post(note("plain"));
  held.release();
  pool.join();
  EXPECT_EQ(order, (std::vector<std::string>{"burst0", "other", "plain", "burst1", "burst2", "burst3"}));
}

TEST(BlockingPool, ABoundedLaneRunsNoMoreAtOnceAndLeavesTheRestOfThePoolFree) {
  runtime::BlockingPool pool(8);
  auto bounded = std::make_shared<runtime::BlockingLane>();
  bounded->max_running = 2;
  HeldTasks held;
  std::mutex mutex;
  std::vector<int> started;
  for (int i = 0; i < 6; ++i)
    pool.post(bounded, [&, i, task = held.task()] {
      {
        std::lock_guard lock(mutex);
        started.push_back(i);
      }
      task();
    });
  ASSERT_TRUE(held.wait_running(2));
  // Another owner's task finds a thread while the bounded lane's four wait.
  std::atomic<bool> other_ran{false};
  pool.post(std::make_shared<runtime::BlockingLane>(), [&] { other_ran = true; });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!other_ran && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(other_ran);
  {
    std::lock_guard lock(held.mutex);
    EXPECT_EQ(held.running, 2);
  }
  held.release();
  // What waited beyond the bound runs by the join.
  pool.join();
  EXPECT_EQ(held.finished, 6);
  EXPECT_EQ(held.peak, 2);
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}
