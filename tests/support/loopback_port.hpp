// Loopback ports for tests that need a port no server holds, or one that takes
// connections and never answers them.
//
// Needs no test framework (the benchmarks use it too).
#pragma once
#include <cstdint>

namespace testing_support {

// A loopback port nothing listens on (bound once, then released).
std::uint16_t free_loopback_port();

// A loopback port nothing listens on, taken at random below the kernel's
// ephemeral range: a port the kernel hands out for bind(0) goes back to its pool
// when closed and is soon handed to the server of a test running beside this
// one, which then answers on the port this test takes for closed.
std::uint16_t closed_port();

// A socket listening on a loopback port the system picked that never accepts:
// a connection completes its handshake and then waits. Closed with the object.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool listening() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
