#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

// The sanitizers' leak checker asks this before its run at exit. A test child
// that hides /proc sets the variable: the checker needs /proc, and its options
// cannot reach it either, because it reads them from /proc/self/environ.
extern "C" int __lsan_is_turned_off() { return std::getenv("ORVANE_NO_LEAK_CHECK") != nullptr; }

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
