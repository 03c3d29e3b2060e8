#include "platform/thread.hpp"

#include "platform/exit_signal.hpp"

#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <string>

namespace platform {

Thread::Thread(std::string_view name, ThreadBody body)
    // The kernel keeps 15 bytes and a terminator; a longer name is refused whole.
    // The thread names itself before its body runs: named from here, the body
    // could already be reading or reporting under its creator's name.
    : thread_([shown = std::string(name.substr(0, 15)), body = std::move(body)]() mutable {
        ::pthread_setname_np(::pthread_self(), shown.c_str());
        body();
      }) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (thread_.joinable()) thread_.join();
}

bool ThreadSet::start(std::string_view name, ThreadBody body) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // Their bodies have returned: each join waits for no more than the unwinding.
  entries_.remove_if([](const Entry& e) { return e.ended.load(std::memory_order_acquire); });
  auto& entry = entries_.emplace_back();
  entry.thread = Thread(name, [body = std::move(body), &ended = entry.ended]() mutable {
    {
      // What the body holds goes before the thread counts as ended: its
      // destructors may start threads of their own, while a start that
      // reaps this one holds the set's lock.
      auto run = std::move(body);
      run();
    }
    ended.store(true, std::memory_order_release);
  });
  return true;
}

void ThreadSet::join_all() {
  for (;;) {
    std::list<Entry> taken;
    {
      std::lock_guard lock(mutex_);
      if (entries_.empty()) {
        closed_ = true;
        return;
      }
      taken.swap(entries_);
    }
    taken.clear();  // joins each
  }
}

namespace {

ThreadSet& process_threads() {
  static auto* set = new ThreadSet;  // used until the process ends
  return *set;
}

}  // namespace

bool start_process_thread(std::string_view name, ThreadBody body) {
  return process_threads().start(name, std::move(body));
}

void join_process_threads() {
  exit_signal::raise();
  process_threads().join_all();
}

bool sleep_unless_exiting(std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + duration;
  for (;;) {
    if (exit_signal::raised()) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return true;
    pollfd p{exit_signal::fd(), POLLIN, 0};
    int rc = ::poll(&p, 1, int(std::min<long long>(left.count(), 1 << 30)));
    if (rc < 0 && errno != EINTR) return !exit_signal::raised();
  }
}

}  // namespace platform
