// Unix sockets of the tests: a name holds at most 107 bytes, and a scratch
// folder under a deep build tree is longer than that.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

// The most bytes a Unix socket's name may have: sun_path holds 108 with the NUL.
inline constexpr std::size_t kMaxSocketPath = 107;
// Whether a Unix socket can be bound or reached at `path`; the failure says
// "socket path too long: <path> (<n> bytes, limit 107)", so a test stops there
// rather than in a peer that fails to bind without saying why.
::testing::AssertionResult socket_path_fits(const std::filesystem::path& path);

// A folder of its own for Unix sockets, directly under /tmp with a short
// random name, so that what is bound in it fits wherever the build tree and
// the scratch folders lie; removed with what it holds on destruction.
class SocketDir {
 public:
  SocketDir();
  ~SocketDir();
  SocketDir(const SocketDir&) = delete;
  SocketDir& operator=(const SocketDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A listening Unix socket bound at `dir`/`name`, for a test that needs one at
// that very place: bound through the folder's descriptor, so a deep folder
// still fits. Its descriptor, closed by the caller; a failure fails the test.
int bind_unix_socket_in(const std::filesystem::path& dir, const std::string& name);

}  // namespace testing_support
