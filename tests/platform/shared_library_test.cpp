#include "platform/shared_library.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

TEST(SharedLibrary, LoadsOnceAndAnswersFunctionsOrTheirAbsence) {
  auto libc = platform::SharedLibrary::load("libc.so.6");
  ASSERT_TRUE(libc) << libc.error();
  auto length = libc->function<decltype(std::strlen)>("strlen");
  ASSERT_TRUE(length) << length.error();
  EXPECT_EQ((*length)("four"), 4u);
  auto missing = libc->function<decltype(std::strlen)>("no_such_function_here");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no_such_function_here"), std::string::npos) << missing.error();

  // A library that is not there fails with its name, and keeps failing the same way.
  auto absent = platform::SharedLibrary::load("liborvane-absent.so.0");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().rfind("cannot load liborvane-absent.so.0: ", 0), 0u) << absent.error();
  auto again = platform::SharedLibrary::load("liborvane-absent.so.0");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), absent.error());
}

// A load that fails for want of a descriptor is tried again by the next call,
// once descriptors are free: it is not kept as the library's answer.
TEST(SharedLibrary, ALoadWithoutDescriptorsFailsAndTheNextOneLoads) {
  // Part of the C library's package, and loaded by nothing of ours.
  const std::string soname = "libBrokenLocale.so.1";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  const int error = errno;
  auto starved = platform::SharedLibrary::load(soname);
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(error, EMFILE);
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().rfind("cannot load " + soname + ": ", 0), 0u) << starved.error();

  auto loaded = platform::SharedLibrary::load(soname);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->soname(), soname);
}
