/*
 * Turns a descriptor's byte stream into lines. next() moves held bytes into the partial line and
 * calls fill() once the buffer is used up, which is why fill() may restart at offset zero.
 * read_bounded_line() polls before each call that could need a read, and repeats until there is an
 * outcome or the deadline passes.
 */
#include "engine/run/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace engine::reader {

bool LineReader::line_buffered() const { return begin_ < end_ || eof_ || error_; }

LineReader::Outcome LineReader::next(std::string& out) {
  // One read per call: a poll vouches for a single read, and a second could block past the
  // caller's limit.
  bool may_read = true;
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_ + begin_;
      std::size_t held = end_ - begin_;
      auto* nl = static_cast<const char*>(std::memchr(start, '\n', held));
      std::size_t take = nl ? static_cast<std::size_t>(nl - start) : held;
      // Checked before anything is consumed, so later calls answer TooLong again. The newline is
      // not counted: exactly 16 MiB passes.
      if (line_.size() + take > kMaxLineBytes) return Outcome::TooLong;
      line_.append(start, take);
      // With "ab\ncd" held, take is 2 and begin_ moves by 3; "cd" then waits in line_ for its
      // newline.
      begin_ += take + (nl ? 1 : 0);
      if (nl) {
        // The caller's old buffer becomes the next line's: no allocation a line.
        out.swap(line_);
        line_.clear();
        return Outcome::Line;
      }
      continue;
    }
    if (eof_) {
      if (line_.empty()) return Outcome::End;
      out = std::move(line_);
      line_.clear();
      return Outcome::Line;
    }
    if (error_) return Outcome::Error;
    if (!may_read) return Outcome::Pending;
    may_read = false;
    // False without a flag means no data yet. At the end or on an error the loop goes round to
    // report it.
    if (!fill() && !eof_ && !error_) return Outcome::Pending;
  }
}

bool LineReader::fill() {
  for (;;) {
    auto n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) {
      errno_ = errno;
      error_ = true;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

BoundedLine read_bounded_line(LineReader& reader, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so a line arriving in many pieces still shares one limit.
  const auto deadline = Clock::now() + limit;
  BoundedLine out;
  for (;;) {
    // Held bytes or a seen end need no poll, which could time out on a silent descriptor.
    if (!reader.line_buffered()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      pollfd p{reader.fd(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        out.kind = BoundedLine::Kind::Error;
        out.error = std::strerror(errno);
        return out;
      }
      if (r == 0) {
        out.kind = BoundedLine::Kind::Timeout;
        return out;
      }
    }
    switch (reader.next(out.line)) {
      case LineReader::Outcome::Line: out.kind = BoundedLine::Kind::Line; return out;
      case LineReader::Outcome::End: out.kind = BoundedLine::Kind::End; return out;
      case LineReader::Outcome::TooLong: out.kind = BoundedLine::Kind::TooLong; return out;
      case LineReader::Outcome::Error:
        out.kind = BoundedLine::Kind::Error;
        out.error = std::strerror(reader.error_code());
        return out;
      case LineReader::Outcome::Pending:
        if (Clock::now() >= deadline) {
          out.kind = BoundedLine::Kind::Timeout;
          return out;
        }
        break;
    }
  }
}

}  // namespace engine::reader
