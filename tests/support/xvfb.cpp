#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/tied_child.hpp"

namespace testing_support {

Xvfb::Xvfb(const std::string& screen, const std::vector<std::string>& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  ::fcntl(fds[1], F_SETFD, 0);  // the server writes its display number here
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset",
                                   "-screen", "0", screen};
  args.insert(args.end(), options.begin(), options.end());
  TiedSpawn spawn;
  spawn.argv = std::move(args);
  spawn.stdio[2] = {-1, "/dev/null", O_WRONLY};
  pid_ = spawn_tied(spawn);
  ::close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  while (pid_ > 0 && ::poll(&pfd, 1, 10000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

namespace {
std::string x_lock_path(const std::string& display) { return "/tmp/.X" + display.substr(1) + "-lock"; }
}  // namespace

void Xvfb::kill() {
  if (pid_ <= 0) return;
  const pid_t dead = pid_;
  // A killed server leaves its lock, which the next server started on the
  // machine takes over as stale, and a test's dead display would come back as
  // another test's. This process takes the number as its own before the
  // server dies, so that the lock never names a dead process, and keeps it
  // until the end. Only while the lock still names this server: one that took
  // the number meanwhile keeps its own.
  take_over_lock(dead);
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

void Xvfb::take_over_lock(pid_t server) {
  if (display_.size() < 2) return;
  int fd = ::open(x_lock_path(display_).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char held[16] = {};
  if (::read(fd, held, sizeof held - 1) <= 0 || std::atoi(held) != static_cast<int>(server)) {
    ::close(fd);
    return;
  }
  // The server's own form, eleven bytes, written over it in one write: a
  // server starting meanwhile never reads a short or empty lock, which it
  // would remove as broken.
  char line[16];
  int n = std::snprintf(line, sizeof line, "%10d\n", static_cast<int>(::getpid()));
  holds_lock_ = ::pwrite(fd, line, n, 0) == n;
  ::close(fd);
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (holds_lock_) ::unlink(x_lock_path(display_).c_str());
}

}  // namespace testing_support
