/*
 * Opens a pseudo-terminal pair, sets its size and manages the two descriptors. A Pty closes
 * whatever it still holds, so a failed step in open() can simply return, and -1 marks a side that
 * is closed, moved or given away. The free functions work on bare descriptors, such as one that
 * has been released from its Pty.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace platform::pty {
namespace {

std::string errno_text() { return std::strerror(errno); }

// Raises each dimension separately: 0 rows by 80 columns becomes 2 by 80.
winsize to_winsize(Size size) {
  winsize ws{};
  ws.ws_row = std::max<std::uint16_t>(size.rows, 2);
  ws.ws_col = std::max<std::uint16_t>(size.cols, 2);
  return ws;
}

}  // namespace

util::Result<Pty> Pty::open(Size size) {
  Pty p;
  // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal.
  p.controlling_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (p.controlling_ < 0) return util::fail("posix_openpt: " + errno_text());
  if (::grantpt(p.controlling_) != 0) return util::fail("grantpt: " + errno_text());
  // The child side cannot be opened until the pair is unlocked, so this comes before both ways of
  // opening it.
  if (::unlockpt(p.controlling_) != 0) return util::fail("unlockpt: " + errno_text());
  // TIOCGPTPEER opens the child side through the controlling one, never by a
  // name another process could swap; older kernels fall back to the name.
#ifdef TIOCGPTPEER
  p.child_ = ::ioctl(p.controlling_, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
#endif
  if (p.child_ < 0) {
    char name[128];
    if (::ptsname_r(p.controlling_, name, sizeof name) != 0) return util::fail("ptsname: " + errno_text());
    p.child_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.child_ < 0) return util::fail(std::string("open ") + name + ": " + errno_text());
  }
  winsize ws = to_winsize(size);
  if (::ioctl(p.controlling_, TIOCSWINSZ, &ws) != 0) return util::fail("TIOCSWINSZ: " + errno_text());
  return p;
}

// The members start at -1, so the assignment finds nothing to close here.
Pty::Pty(Pty&& o) noexcept { *this = std::move(o); }

Pty& Pty::operator=(Pty&& o) noexcept {
  if (this == &o) return *this;
  if (controlling_ >= 0) ::close(controlling_);
  if (child_ >= 0) ::close(child_);
  controlling_ = std::exchange(o.controlling_, -1);
  child_ = std::exchange(o.child_, -1);
  return *this;
}

Pty::~Pty() {
  if (controlling_ >= 0) ::close(controlling_);
  if (child_ >= 0) ::close(child_);
}

// A second call answers -1, and the destructor then leaves the descriptor alone.
int Pty::release_controlling() { return std::exchange(controlling_, -1); }

void Pty::close_child() {
  if (child_ >= 0) ::close(child_);
  child_ = -1;
}

util::Status resize(int fd, Size size) {
  winsize ws = to_winsize(size);
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return util::fail(errno_text());
  return {};
}

util::Result<int> duplicate(int fd) {
  // Takes the lowest free number from 3 up. The duplicate shares its status flags with the
  // original, so changing O_NONBLOCK on one changes it on both.
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return util::fail(errno_text());
  return d;
}

}  // namespace platform::pty
