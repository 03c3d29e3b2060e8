#include "platform/cpu_places.hpp"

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

void CpuPlaces::pin_helper(pthread_t helper, std::size_t k) const {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(others_[k % others_.size()], &one);
  (void)::pthread_setaffinity_np(helper, sizeof one, &one);
}

}  // namespace platform
