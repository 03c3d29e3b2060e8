// A client and its server held on one core each of the benchmark's cores.
// With both sides left to the scheduler on two cores, the client and a server
// thread land on one core in some rounds and apart in others, and stay put
// for the round: a server woken on the client's core preempts it at every
// answer (thousands of involuntary switches a round), and the rate of the
// same side halves. Which placement each side of a round drew, not the side's
// own cost, then set the ratio. Held apart, both sides run as a page's process
// beside the desktop runs: the client on a core of its own, the server's
// threads on another.
#pragma once
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace bench_cores {

// The first two cores the process may run on: the client's and the server's.
struct Split {
  int client = -1, server = -1;
  bool held() const { return client >= 0 && server >= 0; }
};

inline Split split() {
  cpu_set_t set;
  CPU_ZERO(&set);
  Split s;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return s;
  for (int cpu = 0; cpu < CPU_SETSIZE && !(s.client >= 0 && s.server >= 0); ++cpu)
    if (CPU_ISSET(cpu, &set)) (s.client < 0 ? s.client : s.server) = cpu;
  if (s.server < 0) s.client = -1;
  return s;
}

// Holds the calling thread (and the threads it starts) on `cpu`.
inline bool pin_this_thread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

// Holds every thread of `pid` on `cpu`; threads it starts later inherit it.
inline bool pin_process(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  std::error_code ec;
  bool all = true;
  for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    all = ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set) == 0 && all;
  return all && !ec;
}

// The calling thread held on `cpu` (none: left as it is) for its lifetime,
// then given back the cores it had, so later benchmarks in the process start
// as before.
class ThreadPin {
 public:
  explicit ThreadPin(int cpu) {
    CPU_ZERO(&saved_);
    restore_ = cpu >= 0 && ::pthread_getaffinity_np(::pthread_self(), sizeof saved_, &saved_) == 0 &&
               pin_this_thread(cpu);
  }
  ~ThreadPin() {
    if (restore_) ::pthread_setaffinity_np(::pthread_self(), sizeof saved_, &saved_);
  }
  ThreadPin(const ThreadPin&) = delete;
  ThreadPin& operator=(const ThreadPin&) = delete;

 private:
  cpu_set_t saved_;
  bool restore_ = false;
};

// The calling thread held on the client's core.
class ClientPin : public ThreadPin {
 public:
  explicit ClientPin(const Split& s) : ThreadPin(s.held() ? s.client : -1) {}
};

}  // namespace bench_cores
