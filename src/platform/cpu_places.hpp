// Threads of one piece of work held to CPUs of their own while it runs.
#pragma once
#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <vector>

namespace platform {

// One CPU for each thread of a piece of work spread over a few. Left to the
// scheduler while other programs keep this process's CPUs busy, a new helper
// is queued on its maker's CPU, behind a maker that does not give it up for
// a time slice, and is often kept there: two of ours and one stranger on two
// CPUs is balanced as the scheduler counts, and ours then take turns on one
// CPU while the other serves the stranger alone. Each thread is held to a CPU
// of its own for the work (the caller to where it is, the helpers to the
// others), so that each has its CPU's share; the caller's own set comes back
// when this goes. Made and destroyed on the caller, before its first helper.
class CpuPlaces {
 public:
  CpuPlaces();
  ~CpuPlaces();
  CpuPlaces(const CpuPlaces&) = delete;
  CpuPlaces& operator=(const CpuPlaces&) = delete;

  // False where the caller has one CPU, or its set could not be read or narrowed.
  bool usable() const { return pinned_; }

  // On each helper as soon as it exists, so that it moves before it first runs.
  void pin_helper(pthread_t helper) const;

 private:
  cpu_set_t caller_set_{};
  std::vector<int> others_;
  bool pinned_ = false;
};

}  // namespace platform
