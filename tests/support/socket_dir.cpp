/*
 * Keeps Unix socket names within what sun_path can hold, either by making a short folder under
 * /tmp or by binding through a descriptor of a deep one. Problems are reported as test failures
 * rather than exceptions.
 */
#include "support/socket_dir.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testing_support {

namespace fs = std::filesystem;

static_assert(sizeof(sockaddr_un{}.sun_path) - 1 == kMaxSocketPath);

::testing::AssertionResult socket_path_fits(const fs::path& path) {
  const auto size = path.native().size();
  if (size <= kMaxSocketPath) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "socket path too long: " << path.native() << " (" << size
                                       << " bytes, limit " << kMaxSocketPath << ")";
}

SocketDir::SocketDir() {
  // /tmp itself, not TMPDIR, which may name a folder as deep as any.
  char name[] = "/tmp/ovs-XXXXXX";
  if (!::mkdtemp(name)) ADD_FAILURE() << "mkdtemp " << name << ": " << std::strerror(errno);
  else path_ = name;
}

SocketDir::~SocketDir() {
  std::error_code ec;
  // The path stays empty when mkdtemp failed, and then there is nothing to remove.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

int bind_unix_socket_in(const fs::path& dir, const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The bound name no longer depends on the depth of `dir`: with descriptor 7 and the name
  // "agent.sock" it is "/proc/self/fd/7/agent.sock", 26 bytes.
  const fs::path at = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
  EXPECT_TRUE(socket_path_fits(at));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, at.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << dir / name << ": " << std::strerror(errno);
  ::listen(fd, 1);
  ::close(dir_fd);
  return fd;
}

}  // namespace testing_support
