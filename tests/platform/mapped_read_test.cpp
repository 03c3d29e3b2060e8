// A mapped file shortened by another writer while it is read: inside a guard
// the pages past its new end read as zeros; outside one the process still dies
// of SIGBUS as before.
#include "platform/mapped_read.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

// Maps three pages of a file of three pages and shortens it to one.
struct ShortenedMap {
  testing_support::ScratchDir dir{"mapped-read"};
  std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  const char* bytes = nullptr;
  ShortenedMap() {
    auto path = (dir.path() / "f").string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    std::string content(3 * page, 'a');
    EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    void* at = ::mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE, fd, 0);
    EXPECT_NE(at, MAP_FAILED);
    bytes = static_cast<const char*>(at);
    EXPECT_EQ(::ftruncate(fd, off_t(page)), 0);
    ::close(fd);
  }
  ~ShortenedMap() { ::munmap(const_cast<char*>(bytes), 3 * page); }
};

}  // namespace

TEST(MappedRead, PagesPastAShortenedEndReadAsZerosInsideAGuard) {
  ShortenedMap map;
  std::size_t as = 0, zeros = 0;
  {
    platform::mapped_read::Guard outer;
    platform::mapped_read::Guard inner;
    for (std::size_t i = 0; i < 3 * map.page; ++i) (map.bytes[i] == 'a' ? as : zeros) += 1;
  }
  EXPECT_EQ(as, map.page);
  EXPECT_EQ(zeros, 2 * map.page);
}

TEST(MappedReadDeathTest, OutsideAGuardTheReadStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  { platform::mapped_read::Guard installed; }  // the handler is in place, no guard is
  EXPECT_DEATH(
      {
        ShortenedMap map;
        volatile char c = map.bytes[2 * map.page];
        (void)c;
      },
      "");
}
