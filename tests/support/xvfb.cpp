#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "support/tied_child.hpp"

namespace testing_support {

namespace {

// A server started with -displayfd alone neither writes nor honours a display
// lock: it takes the lowest number whose sockets it can bind, and a killed
// server's number is the first it finds. So every test server's number is
// taken under a lock of our own, held until the object goes (after kill() too),
// and the server is started on it by name.
constexpr int kLastDisplay = 999;

std::string reservation_path(int number) { return "/tmp/.orvane-test-x" + std::to_string(number) + ".lock"; }

// Whether anything accepts on the display's abstract or file socket: a server
// this suite did not start.
bool someone_listens(int number) {
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
  for (bool abstract : {true, false}) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t offset = abstract ? 1 : 0;
    std::memcpy(addr.sun_path + offset, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size());
    bool accepted = ::connect(s, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    ::close(s);
    if (accepted) return true;
  }
  return false;
}

// The lock lives beside X's own sockets, where every checkout's tests on the
// machine look, and is removed by its holder; a lock taken on a file removed
// meanwhile (the path now names another file, or none) holds nothing.
int reserve(int number) {
  const auto path = reservation_path(number);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return -1;
  struct stat held {}, named {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void release(int number, int fd) {
  ::unlink(reservation_path(number).c_str());
  ::close(fd);
}

}  // namespace

Xvfb::Xvfb(const std::string& screen, const std::vector<std::string>& options) {
  for (int number = 0; number <= kLastDisplay && display_.empty(); ++number) {
    int fd = reserve(number);
    if (fd < 0) continue;
    if (!someone_listens(number) && start(number, screen, options)) {
      reservation_ = fd;
      return;
    }
    release(number, fd);
  }
}

bool Xvfb::start(int number, const std::string& screen, const std::vector<std::string>& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[1], F_SETFD, 0);  // the server writes its display number here once it listens
  std::vector<std::string> args = {"Xvfb",   ":" + std::to_string(number), "-displayfd", std::to_string(fds[1]),
                                   "-nolisten", "tcp", "-noreset", "-screen", "0", screen};
  args.insert(args.end(), options.begin(), options.end());
  TiedSpawn spawn;
  spawn.argv = std::move(args);
  spawn.stdio[2] = {-1, "/dev/null", O_WRONLY};
  pid_t pid = spawn_tied(spawn);
  ::close(fds[1]);
  std::string written;
  pollfd pfd{fds[0], POLLIN, 0};
  while (pid > 0 && ::poll(&pfd, 1, 10000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    written.push_back(c);
  }
  ::close(fds[0]);
  if (pid > 0 && written == std::to_string(number)) {
    pid_ = pid;
    display_ = ":" + written;
    return true;
  }
  // Refused the number (one taken outside this suite since the check) or failed.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return false;
}

void Xvfb::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reservation_ >= 0) release(std::atoi(display_.c_str() + 1), reservation_);
}

}  // namespace testing_support
