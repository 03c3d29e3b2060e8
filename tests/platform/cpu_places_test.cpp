// Helpers held to CPUs: two pieces of work running at once must not pile
// their helpers onto one CPU while the others stand idle.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/cpu_places.hpp"

namespace cpu_places_tests {

std::vector<int> cpus_of(pthread_t t) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::pthread_getaffinity_np(t, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

TEST(CpuPlaces, HelpersOfWorkRunningAtOnceGoToDifferentCpus) {
  const auto mine = cpus_of(::pthread_self());
  // One CPU: there is nowhere else to go, so nothing is held and the caller
  // keeps its set.
  if (mine.size() < 2) {
    {
      platform::CpuPlaces places;
      EXPECT_FALSE(places.usable());
    }
    EXPECT_EQ(cpus_of(::pthread_self()), mine);
    return;
  }
  // Each caller runs on a CPU other than the first, where a helper of each
  // would go if every work began its round at the same place (with two
  // CPUs, each helper's only place is the other caller's CPU).
  const int homes[2] = {mine[mine.size() - 1], mine[mine.size() - 2]};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<int> helper_cpu(2, -1);
  int at[2] = {-1, -1};  // where each work holds its caller
  std::vector<std::thread> callers;
  std::promise<void> both_pinned[2];
  for (int w = 0; w < 2; ++w) {
    callers.emplace_back([&, w] {
      // Moved there, then let run anywhere again, as a pool's thread may:
      // the work holds it where it is, and its helpers to the others.
      // Nothing here returns early: the test waits for both works.
      cpu_set_t home, all;
      CPU_ZERO(&home);
      CPU_SET(homes[w], &home);
      if (::pthread_getaffinity_np(::pthread_self(), sizeof all, &all) == 0 &&
          ::pthread_setaffinity_np(::pthread_self(), sizeof home, &home) == 0)
        (void)::pthread_setaffinity_np(::pthread_self(), sizeof all, &all);
      platform::CpuPlaces places;
      if (auto held = cpus_of(::pthread_self()); places.usable() && held.size() == 1) at[w] = held[0];
      std::thread helper([&] { released.wait(); });
      if (places.usable()) places.pin_helper(helper.native_handle());
      if (auto cpus = cpus_of(helper.native_handle()); cpus.size() == 1) helper_cpu[w] = cpus[0];
      both_pinned[w].set_value();
      helper.join();
    });
  }
  both_pinned[0].get_future().wait();
  both_pinned[1].get_future().wait();
  release.set_value();
  for (auto& c : callers) c.join();
  ASSERT_NE(at[0], -1) << "the first work did not hold its caller";
  ASSERT_NE(at[1], -1) << "the second work did not hold its caller";
  ASSERT_NE(helper_cpu[0], -1);
  ASSERT_NE(helper_cpu[1], -1);
  if (mine.size() >= 3) {
    EXPECT_NE(helper_cpu[0], helper_cpu[1]);
  }
  EXPECT_NE(helper_cpu[0], at[0]);
  EXPECT_NE(helper_cpu[1], at[1]);
}

}  // namespace cpu_places_tests
