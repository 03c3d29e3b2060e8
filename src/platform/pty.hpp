// Pseudo-terminals: a controlling side this process reads and writes, and a
// child side a shell gets as its terminal (SpawnOptions::controlling_terminal).
#pragma once
#include <cstdint>

#include "util/result.hpp"

namespace platform::pty {

// Rows and columns; the pixel sizes are always 0. Each is raised to at least 2.
struct Size {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// Owns both sides. Both are close-on-exec; the controlling side is non-blocking.
class Pty {
 public:
  static util::Result<Pty> open(Size size);
  Pty() = default;
  Pty(Pty&&) noexcept;
  Pty& operator=(Pty&&) noexcept;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();

  int controlling_fd() const { return controlling_; }
  int child_fd() const { return child_; }
  // Gives the controlling side away: the caller closes it.
  int release_controlling();
  // The parent drops its copy of the child side once the child has its own, so
  // that the end of the last child holder reads as EIO on the controlling side.
  void close_child();

 private:
  int controlling_ = -1;
  int child_ = -1;
};

// Sets the size of a terminal (either side). A failure is the system's text.
util::Status resize(int fd, Size size);
// Another descriptor of the same side, close-on-exec and above the standard streams.
util::Result<int> duplicate(int fd);

}  // namespace platform::pty
