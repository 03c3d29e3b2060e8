/*
 * Reads newline-ended messages from a descriptor by searching the bytes already held, then waiting
 * for and reading more. What follows a line feed stays in the buffer for the next call, so one
 * read can yield several lines and a timeout keeps a partial one. The buffer, the search position
 * and the discarding flag carry over between calls and have to change together.
 */
#include "mcp_server/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace mcp_server {
namespace {

constexpr std::size_t kReadChunk = 8192;

// Milliseconds left until the deadline, for poll(): 0 once it has passed.
int poll_budget(std::chrono::steady_clock::time_point deadline) {
  // Rounding up keeps a last fraction of a millisecond from becoming a zero timeout: 0.4 ms left
  // gives 1.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

}  // namespace

bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, poll_budget(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read or write report the error
  }
}

LineReader::Next LineReader::next_line(std::chrono::steady_clock::time_point deadline) {
  char buffer[kReadChunk];
  for (;;) {
    // Only bytes not looked at before are searched, so a long line costs one pass.
    auto lf = pending_.find('\n', scanned_);
    if (lf != std::string::npos) {
      scanned_ = 0;
      if (discarding_) {
        pending_.erase(0, lf + 1);
        discarding_ = false;
        // The caller gets an empty line in place of the dropped one, which was counted when
        // discarding began.
        return Line{};
      }
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return Line{std::move(line)};
    }
    scanned_ = pending_.size();
    if (discarding_) {
      pending_.clear();
      scanned_ = 0;
    } else if (pending_.size() > limit_) {
      pending_.clear();
      pending_.shrink_to_fit();
      scanned_ = 0;
      discarding_ = true;
      ++dropped_;
    }
    if (!wait_ready(fd_, POLLIN, deadline)) return TimedOut{};
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadError{std::strerror(errno)};
    }
    if (n == 0) {
      // A last line without a line feed is still delivered; the buffer is then empty, so reading
      // end of input again gives End.
      scanned_ = 0;
      if (!pending_.empty() && !discarding_) {
        std::string line = std::move(pending_);
        pending_.clear();
        return Line{std::move(line)};
      }
      pending_.clear();
      return End{};
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace mcp_server
