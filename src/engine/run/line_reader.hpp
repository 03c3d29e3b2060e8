// Bounded lines from a child's output: at most 16 MiB before the line feed,
// read through one 8 KiB buffer, with a read that can give up after a time
// slice without losing a byte.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

namespace engine::reader {

// The limit of one line of agent output before its newline.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kReadBufferBytes = 8192;

// Reads lines of at most kMaxLineBytes through a fixed buffer. The partial
// line survives between calls, so an abandoned read loses nothing.
class LineReader {
 public:
  enum class Outcome { Line, End, TooLong, Error, Pending };
  explicit LineReader(int fd) : fd_(fd) {}
  // An outcome may be ready without reading (bytes held, or the end seen).
  bool line_buffered() const;
  // The next line (without its newline), the end, a line over the limit or a
  // read error; reads the descriptor at most once, and answers Pending when
  // that read did not complete a line.
  Outcome next(std::string& line);
  int fd() const { return fd_; }
  // The errno of the failed read after Outcome::Error.
  int error_code() const { return errno_; }

 private:
  bool fill();  // false at end of input or on error
  int fd_;
  char buffer_[kReadBufferBytes];
  std::size_t begin_ = 0, end_ = 0;
  std::string line_;
  bool eof_ = false, error_ = false;
  int errno_ = 0;
};

// One line within `limit`: Timeout when the slice ends first (the bytes read
// so far stay in the reader for the next call). At the end of output an
// unfinished line is the last line; after it comes End.
struct BoundedLine {
  enum class Kind { Line, End, TooLong, Error, Timeout };
  Kind kind = Kind::Timeout;
  std::string line;
  std::string error;  // the system's text after Error
};
BoundedLine read_bounded_line(LineReader& reader, std::chrono::milliseconds limit);

}  // namespace engine::reader
