#include "platform/cpu_places.hpp"

#include <atomic>

namespace platform {

CpuPlaces::CpuPlaces() {
  if (::pthread_getaffinity_np(::pthread_self(), sizeof caller_set_, &caller_set_) != 0) return;
  const int home = ::sched_getcpu();
  if (home < 0 || home >= CPU_SETSIZE || !CPU_ISSET(home, &caller_set_)) return;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (c != home && CPU_ISSET(c, &caller_set_)) others_.push_back(c);
  if (others_.empty()) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(home, &one);
  pinned_ = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
}

CpuPlaces::~CpuPlaces() {
  if (!pinned_ || ::pthread_setaffinity_np(::pthread_self(), sizeof caller_set_, &caller_set_) == 0) return;
  // The set it had is gone (the process's CPUs changed meanwhile): every
  // CPU, which the kernel narrows to those the process may use.
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &all);
  (void)::pthread_setaffinity_np(::pthread_self(), sizeof all, &all);
}

void CpuPlaces::pin_helper(pthread_t helper) const {
  // Helpers of every piece of work go round the CPUs together, rather than
  // each work's first helper taking the first CPU: two searches or statuses
  // at once would otherwise share it while CPUs stand idle, held there.
  // Consecutive turns are different CPUs, so one work's helpers still each
  // have their own while they are no more than the CPUs.
  static std::atomic<std::size_t> turn{0};
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(others_[turn.fetch_add(1, std::memory_order_relaxed) % others_.size()], &one);
  (void)::pthread_setaffinity_np(helper, sizeof one, &one);
}

}  // namespace platform
