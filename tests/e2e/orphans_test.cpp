// What the test support starts for a test ends with the test's process, even
// when the test aborts: no desktop or X server of an aborted run lives on.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/desk_process.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;

// Run only as the child of TestChildren.EndWithAnAbortedTest: starts a desktop
// and an X server, names their process ids, and aborts with both running.
TEST(TestChildrenProbe, DISABLED_StartsThenAborts) {
  const char* dir = std::getenv("ORVANE_ORPHANS_DIR");
  ASSERT_TRUE(dir) << "run by TestChildren.EndWithAnAbortedTest";
  testing_support::DeskProcess desk(fs::path(dir) / "home");
  ASSERT_TRUE(desk.wait_ready()) << desk.stderr_text();
  testing_support::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  std::ofstream(fs::path(dir) / "pids") << desk.pid() << " " << x.pid() << "\n";
  std::abort();
}

TEST(TestChildren, EndWithAnAbortedTest) {
  testing_support::ScratchDir dir("orphans");
  fs::create_directories(dir / "home");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("ORVANE_ORPHANS_DIR", dir.path().c_str(), 1);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=TestChildrenProbe.DISABLED_StartsThenAborts";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
  std::istringstream pids(testing_support::read_file(dir / "pids"));
  long desk = 0, x = 0;
  ASSERT_TRUE(pids >> desk >> x);
  EXPECT_TRUE(testing_support::wait_gone(desk)) << "the desktop " << desk << " outlived its test";
  EXPECT_TRUE(testing_support::wait_gone(x)) << "Xvfb " << x << " outlived its test";
  // Whatever is left is killed, so a failure here leaves nothing behind either.
  ::kill(pid_t(desk), SIGKILL);
  ::kill(pid_t(x), SIGKILL);
}

}  // namespace
