// Reading JSON-RPC's one message a line from a descriptor, for both sides: the
// probe reading a server it started, and a server of this program reading its
// client.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <variant>

namespace mcp_server {

// Waits until the descriptor is ready for `events` (poll's); false once the
// deadline passed. An error counts as ready, so the read or write reports it.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Lines of a descriptor (a child's standard output, a server's standard
// input), read in 8 KiB pieces. A line longer than
// the limit is thrown away while it streams in, so it never takes more memory
// than the limit; every wait is bounded by the caller's deadline.
class LineReader {
 public:
  static constexpr std::size_t kDefaultLimit = 16u * 1024 * 1024;
  explicit LineReader(int fd, std::size_t limit = kDefaultLimit) : fd_(fd), limit_(limit) {}

  struct Line { std::string bytes; };
  struct End {};
  struct TimedOut {};
  struct ReadError { std::string text; };
  using Next = std::variant<Line, End, TimedOut, ReadError>;
  Next next_line(std::chrono::steady_clock::time_point deadline);

  std::size_t dropped() const { return dropped_; }
  std::size_t limit() const { return limit_; }

 private:
  int fd_;
  std::size_t limit_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
  bool discarding_ = false;
  std::size_t dropped_ = 0;
};

}  // namespace mcp_server
