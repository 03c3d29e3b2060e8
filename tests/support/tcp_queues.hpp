// What the kernel still holds of a loopback TCP connection, from /proc/net/tcp.
#pragma once
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace testing_support {

// The ends `a` and `b` (their ports) of one connection: what each has written
// that its kernel has not handed over (tx), and what has arrived that it has
// not read (rx).
struct TcpQueues {
  unsigned long a_tx = 0, a_rx = 0, b_tx = 0, b_rx = 0;
};

// None when the table has neither end.
inline std::optional<TcpQueues> tcp_queues(std::uint16_t a, std::uint16_t b) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  TcpQueues q;
  bool seen = false;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string sl, local, remote, st, queues;
    if (!(ls >> sl >> local >> remote >> st >> queues)) continue;
    auto port = [](const std::string& x) { return std::stoul(x.substr(x.find(':') + 1), nullptr, 16); };
    bool at_a = port(local) == a && port(remote) == b;
    if (!at_a && !(port(local) == b && port(remote) == a)) continue;
    seen = true;
    auto tx = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    auto rx = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    (at_a ? q.a_tx : q.b_tx) += tx;
    (at_a ? q.a_rx : q.b_rx) += rx;
  }
  return seen ? std::optional(q) : std::nullopt;
}

// Bytes still queued on a loopback connection, in both directions.
inline std::optional<unsigned long> queued_between(std::uint16_t a, std::uint16_t b) {
  auto q = tcp_queues(a, b);
  if (!q) return std::nullopt;
  return q->a_tx + q->a_rx + q->b_tx + q->b_rx;
}

// Bytes `a` has written towards `b` that `b` has not read yet.
inline std::optional<unsigned long> queued_from(std::uint16_t a, std::uint16_t b) {
  auto q = tcp_queues(a, b);
  if (!q) return std::nullopt;
  return q->a_tx + q->b_rx;
}

}  // namespace testing_support
