#include "platform/exit_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace platform::exit_signal {

namespace {

std::atomic<bool> g_raised{false};

int event_fd() {
  // Made on first use and kept for the process: a poll in flight may hold it.
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

}  // namespace

void raise() {
  int fd = event_fd();
  if (g_raised.exchange(true)) return;
  if (fd >= 0) {
    std::uint64_t one = 1;
    // Nothing reads it: it stays readable for every later poll.
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
}

bool raised() { return g_raised.load(std::memory_order_acquire); }

int fd() { return event_fd(); }

}  // namespace platform::exit_signal
