// The test support's scratch folders and the folders it gives Unix sockets.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/socket_dir.hpp"
#include "support/temp_home.hpp"

namespace scratch_folder_tests {

namespace fs = std::filesystem;

// The test program's HOME lies under the scratch base; folders made while
// HOME is such a folder stay siblings of it instead of nesting the base again.
TEST(ScratchFolders, AHomeUnderTheBaseDoesNotMoveTheBase) {
  testing_support::ScratchDir home("nest-home");
  const char* was = std::getenv("HOME");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("HOME", home.path().c_str(), 1);
  fs::path inner_parent;
  {
    testing_support::ScratchDir inner("nest-inner");
    inner_parent = inner.path().parent_path();
  }
  if (saved)
    ::setenv("HOME", saved->c_str(), 1);
  else
    ::unsetenv("HOME");
  EXPECT_EQ(inner_parent, home.path().parent_path());
}

TEST(SocketPaths, LongerThanTheLimitFailsSayingSo) {
  for (std::size_t size : {1u, 107u, 108u, 300u}) {
    const fs::path path = "/" + std::string(size - 1, 'a');
    auto fits = testing_support::socket_path_fits(path);
    EXPECT_EQ(bool(fits), size <= 107) << size;
    if (size > 107) {
      EXPECT_EQ(std::string(fits.message()),
                "socket path too long: " + path.string() + " (" + std::to_string(size) + " bytes, limit 107)");
    }
  }
}

// A socket folder is short and private, takes a socket bound and reached by
// its path, and is gone with what it holds afterwards.
TEST(SocketPaths, ASocketFolderIsShortPrivateAndRemoved) {
  fs::path kept;
  {
    testing_support::SocketDir sockets;
    kept = sockets.path();
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.native().size(), 20u) << kept;
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto at = sockets / "agent";
    ASSERT_TRUE(testing_support::socket_path_fits(at));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, at.c_str(), sizeof addr.sun_path - 1);
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(server, 1), 0);
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(client);
    ::close(server);
  }
  EXPECT_FALSE(fs::exists(kept));
}

// A socket that must stand in a given folder is bound there however deep it is.
TEST(SocketPaths, BoundInAFolderDeeperThanTheLimit) {
  testing_support::ScratchDir dir("deep-socket");
  auto deep = dir.path() / std::string(60, 'd') / std::string(60, 'e');
  fs::create_directories(deep);
  ASSERT_FALSE(testing_support::socket_path_fits(deep / "sock"));
  int fd = testing_support::bind_unix_socket_in(deep, "sock");
  struct stat st {};
  EXPECT_EQ(::lstat((deep / "sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ::close(fd);
}

}  // namespace scratch_folder_tests
