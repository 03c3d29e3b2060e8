#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "engine/adapters.hpp"
#include "history/agents/install.hpp"
#include "platform/env.hpp"
#include "support/npm_pins.hpp"
#include "support/temp_home.hpp"

// The sanitizers' leak checker asks this before its run at exit. A test child
// that hides /proc sets the variable: the checker needs /proc, and its options
// cannot reach it either, because it reads them from /proc/self/environ.
extern "C" int __lsan_is_turned_off() { return std::getenv("ORVANE_NO_LEAK_CHECK") != nullptr; }

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' options, in this one place. The test program has them built
// in (so a test run by hand behaves as under ctest), and hands them on through
// the environment to every program it starts (desktops and peers are built with
// the sanitizers too), ahead of any the caller set, which win. Undefined
// behaviour and the first AddressSanitizer report end the program; leaks are
// checked at exit, the third-party ones named in lsan.supp let through.
namespace {
constexpr const char* kAsanOptions = "halt_on_error=1:detect_leaks=1";
constexpr const char* kUbsanOptions = "halt_on_error=1:print_stacktrace=1";
constexpr const char* kLsanOptions = "suppressions=" ORVANE_TEST_SOURCE_DIR "/lsan.supp:print_suppressions=0";

void hand_on(const char* name, const char* ours) {
  std::string value = ours;
  if (const char* set = std::getenv(name); set && *set) value += std::string(":") + set;
  ::setenv(name, value.c_str(), 1);
}
}  // namespace

extern "C" const char* __asan_default_options() { return kAsanOptions; }
extern "C" const char* __ubsan_default_options() { return kUbsanOptions; }
extern "C" const char* __lsan_default_options() { return kLsanOptions; }
#endif

namespace {
// Whether HOME is unset or names the account's own home folder.
bool is_users_own_home(const char* home) {
  if (!home || !*home) return true;
  auto account = platform::env::account_home_dir();
  if (!account) return false;
  std::error_code ec;
  return std::filesystem::weakly_canonical(home, ec) == std::filesystem::weakly_canonical(*account, ec);
}
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
#if defined(__SANITIZE_ADDRESS__)
  hand_on("ASAN_OPTIONS", kAsanOptions);
  hand_on("UBSAN_OPTIONS", kUbsanOptions);
  hand_on("LSAN_OPTIONS", kLsanOptions);
#endif
  // The pinned Node.js runs every node the tests start, through their PATH,
  // whatever node the machine has.
  if (auto node = testing_support::pinned_node_dir(); !node.empty()) {
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (node + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  // The agents' adapters and history rules, registered with the engine core
  // and the history as the application's set-up registers them.
  engine::install_engines();
  history::install_agents();
  // What the code under test keeps below the user's home (its settings, its
  // staging folders, its caches) goes into a home of this process's own,
  // never into the home of whoever runs the tests, where tests running side
  // by side also met. A home someone chose (a test that runs this program as
  // its child with a fixture's home) is kept.
  std::optional<testing_support::ScratchDir> home;
  if (is_users_own_home(std::getenv("HOME"))) {
    home.emplace("home");
    ::setenv("HOME", home->path().c_str(), 1);
  }
  int result = RUN_ALL_TESTS();
  // The runtime's threads end and are joined here, as the application's exit
  // joins them: left running into the static destructors, a late one met
  // objects already destroyed.
  // A thread that does not end on the exit signal would hold the run here
  // until ctest's limit; this says so at once instead.
  std::signal(SIGALRM, [](int) {
    static constexpr char kSaid[] = "test program: a runtime thread did not end at the exit signal\n";
    (void)!::write(2, kSaid, sizeof kSaid - 1);
    ::_exit(70);
  });
  ::alarm(30);
  runtime::shutdown();
  ::alarm(0);
  home.reset();
  return result;
}
