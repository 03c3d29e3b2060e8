// Threads with an owner. Every thread the program starts is one of these or a
// pool's: a thread nobody joins can outlive what it reads, cannot be waited
// for at exit, and shows up nameless in a stack dump.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

namespace platform {

using ThreadBody = std::move_only_function<void()>;

// A named thread (as `top -H`, /proc/<pid>/task and a debugger show it, cut to
// 15 bytes) that its owner joins: the destructor joins, so what the body reads
// through its owner lives until the body has ended. Since the exit joins every
// thread, a body's waits end once the exit signal is raised: they poll
// exit_signal::fd() beside their own descriptors, or wait on a child or a
// connection that the exit ends.
class Thread {
 public:
  Thread() = default;
  Thread(std::string_view name, ThreadBody body);
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;  // joins the thread it held first
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Waits for the body to end; a no-op when none runs. Never from the thread itself.
  void join();
  bool joinable() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

// Threads one owner joins together (the runtime's long tasks, the process's
// own facilities) while none waits for each: one that has ended is joined at
// the next start, so ended threads do not pile up.
class ThreadSet {
 public:
  // False, with the body dropped unrun, once join_all() has closed the set.
  bool start(std::string_view name, ThreadBody body);
  // Joins every thread, those started meanwhile too, then closes the set.
  void join_all();

 private:
  struct Entry {
    Thread thread;
    std::atomic<bool> ended{false};
  };
  std::mutex mutex_;
  std::list<Entry> entries_;
  bool closed_ = false;
};

// For a facility that lives as long as the process (the child spawner, the
// shortcut listener): its thread ends once the exit signal is raised, and
// join_process_threads() waits for it.
bool start_process_thread(std::string_view name, ThreadBody body);
// Raises the exit signal and joins the process threads; the runtime's
// shutdown calls it once the pools have been joined.
void join_process_threads();

// Sleeps for `duration` unless the exit signal is raised first, or has been:
// false then, at once.
bool sleep_unless_exiting(std::chrono::nanoseconds duration);

}  // namespace platform
