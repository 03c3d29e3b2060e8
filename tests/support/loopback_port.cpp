/*
 * Finds loopback ports by binding sockets to them. The two functions close their socket before
 * returning, so the number was free when checked but is not reserved; SilentListener keeps its
 * socket open and so holds its port.
 */
#include "support/loopback_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace testing_support {

namespace {

// A loopback socket bound to a port the system picks; its port, 0 when the bind failed.
std::uint16_t bind_any_loopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

}  // namespace

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  auto port = bind_any_loopback(fd);
  ::close(fd);
  return port;
}

std::uint16_t closed_port() {
  // Seeded once per process, so test processes running side by side try different ports.
  static std::mt19937 pick{std::random_device{}()};
  // Both ends are included, and the range stays under 32768, where Linux's ephemeral ports start
  // by default.
  std::uniform_int_distribution<int> in_range(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(in_range(pick)));
    // A port in use just leads to another draw, up to 200.
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return ntohs(a.sin_port);
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

SilentListener::SilentListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  auto port = bind_any_loopback(fd);
  // On failure the members keep -1 and 0, so listening() answers false.
  if (port == 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = port;
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testing_support
