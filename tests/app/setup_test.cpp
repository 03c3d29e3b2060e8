/*
 * Checks application start-up, window teardown and restarting in place. Setup runs against a
 * window collection the test can query and a scratch home, so the returned state, its database
 * file and the main window can all be inspected. Key rotation is observed through shared counters
 * that outlive the state. The restart test forks and executes this same binary, filtered to a
 * disabled probe; each run of the probe appends its process id to a marker file, which the parent
 * then compares.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "app/setup.hpp"
#include "history/scanner.hpp"
#include "core/dispatch_support.hpp"
#include "support/temp_home.hpp"

using dispatch_test::MemoryWindows;
using json = nlohmann::json;

TEST(Setup, MainWindowDecorationsFollowTheExactTitlebarText) {
  // Only the exact text "mac" drops the decorations. A capital letter, a trailing space or an
  // empty string keeps them, so the comparison must neither fold case nor trim.
  const std::pair<const char*, bool> cases[] = {{"mac", false}, {"Mac", true}, {"windows", true}, {"", true}, {"mac ", true}};
  for (auto& [titlebar, decorated] : cases) {
    auto spec = lib::main_window_spec(titlebar);
    EXPECT_EQ(spec.decorations, decorated) << titlebar;
    EXPECT_TRUE(spec.shadow) << titlebar;
  }
  auto spec = lib::main_window_spec("mac");
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.title, "Orvane Desk");
  EXPECT_EQ(spec.url, "/index.html");
  EXPECT_EQ(spec.width, 1400);
  EXPECT_EQ(spec.height, 900);
  EXPECT_EQ(spec.min_width, 900);
  EXPECT_EQ(spec.min_height, 600);
}

TEST(Setup, BuildsTheStateAndCreatesTheMainWindow) {
  // The start-up scan would still be reading this machine's transcripts on the
  // blocking pool when the test process exits; this test is about the state.
  history::scanner::set_suspended(true);
  // Resumes scanning even when an ASSERT leaves the test early. Being declared before the state,
  // it is destroyed after it, so scanning stays suspended while the state is torn down.
  struct Resume {
    ~Resume() { history::scanner::set_suspended(false); }
  } resume;
  auto windows = std::make_shared<MemoryWindows>();
  testing_support::ScratchDir home("setup");
  // Nor is it about the DSH host, whose start would still be setting up its
  // HTTP client on the blocking pool then.
  testing_support::write_file(home / "settings.json", R"({"dshAutoStart":false})");
  auto state = lib::setup({nullptr, windows, home.path(), nullptr, {}, {}});
  ASSERT_TRUE(state) << state.error();
  // The outer result says that setup succeeded, this one that the pointer it carries is not null.
  // The lines below dereference both.
  ASSERT_TRUE(*state);
  EXPECT_TRUE((*state)->emitter);
  EXPECT_TRUE((*state)->db);
  EXPECT_TRUE(std::filesystem::exists(home / "app.db"));
  EXPECT_TRUE((*state)->metrics);
  EXPECT_TRUE((*state)->analytics);
  EXPECT_EQ((*state)->engine_sink->name(), "engine://event");
  EXPECT_EQ((*state)->terminal_sink->name(), "terminal://output");
  EXPECT_EQ((*state)->plugin_agent_sink->name(), "plugin-agent://event");
  EXPECT_EQ((*state)->mission_agent_sink->name(), "mission-agent://event");
  auto main = windows->get("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->spec.decorations) << "default settings say titlebar \"mac\"";

  // A second main window cannot be created: setup fails with the fatal text.
  auto again = lib::setup({nullptr, windows, home.path(), nullptr, {}, {}});
  ASSERT_FALSE(again);
  // Only the prefix is pinned; the reason after it is left open.
  EXPECT_TRUE(again.error().starts_with("failed to create main window: ")) << again.error();
}

TEST(Setup, PairingKeyRotationTicksAtOnceThenPeriodicallyWhileTheStateLives) {
  auto state = std::make_shared<app::AppState>();
  // Held by shared pointer and captured by value, because the callback may still be alive after
  // the test body has returned.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  // A long interval: the first tick must not wait for it.
  lib::start_pairing_key_rotation(state, std::chrono::hours(1), [ticks](app::AppState&) { ++*ticks; });
  // Waits at most 200 x 10 ms = 2 s and leaves at the first tick. With an hour between ticks, the
  // count must then be exactly 1.
  for (int i = 0; i < 200 && *ticks == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*ticks, 1);

  auto fast = std::make_shared<std::atomic<int>>(0);
  lib::start_pairing_key_rotation(state, std::chrono::milliseconds(10), [fast](app::AppState&) { ++*fast; });
  for (int i = 0; i < 300 && *fast < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(*fast, 3);
  // Drops the test's only strong reference. The 50 ms pause lets a tick already under way finish
  // before the count is sampled; a task still running would add about six ticks in the next 60 ms.
  state.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int after = *fast;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(*fast, after) << "the task ends with the state";
}

TEST(Shutdown, OnlyTheDestructionOfMainTearsDown) {
  MemoryWindows windows;
  for (const char* label : {"main", "pet-overlay", "plugin-x"}) {
    platform::WindowSpec spec;
    spec.label = label;
    ASSERT_TRUE(windows.create(spec));
  }
  app::AppState state;
  // None of these four may tear anything down: two name other windows, one is only a request to
  // close, and "Main" differs from the label in case.
  lib::on_window_event(&state, windows, "pet-overlay", lib::WindowEvent::Destroyed);
  lib::on_window_event(&state, windows, "plugin-x", lib::WindowEvent::Destroyed);
  lib::on_window_event(&state, windows, "main", lib::WindowEvent::CloseRequested);
  lib::on_window_event(&state, windows, "Main", lib::WindowEvent::Destroyed);
  EXPECT_TRUE(windows.get("pet-overlay")) << "nothing but main's destruction acts";

  lib::on_window_event(nullptr, windows, "main", lib::WindowEvent::Destroyed);
  EXPECT_FALSE(windows.get("pet-overlay")) << "the pet overlay goes even before setup completed";
  // A second teardown finds nothing left and does not fail.
  lib::on_window_event(&state, windows, "main", lib::WindowEvent::Destroyed);
}

namespace {
// Reads the arguments from /proc, since a test body receives no argv. They are separated by NUL
// bytes: for "exe\0--restart-marker=/tmp/m\0" the scan takes "exe", moves to offset 4, matches the
// prefix and returns "/tmp/m".
std::optional<std::string> marker_argument() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string prefix = "--restart-marker=";
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    std::string arg = all.substr(start, end - start);
    if (arg.starts_with(prefix)) return arg.substr(prefix.size());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}
}  // namespace

// Run only as the child of RestartApp.ReplacesTheProcessWithTheSameArguments.
TEST(RestartProbe, DISABLED_Child) {
  auto marker = marker_argument();
  ASSERT_TRUE(marker) << "run by the restart test with --restart-marker=<file>";
  // Must be asked before the next line, which creates the file. Its existence is what tells the
  // second run from the first.
  bool restarted = std::filesystem::exists(*marker);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the process image can be replaced and buffered text lost.
  std::ofstream(*marker, std::ios::app) << (restarted ? "restarted " : "first ") << ::getpid() << "\n";
  if (restarted) return;
  dispatch_test::TestApp app;
  auto answer = app.call("restart_app");
  FAIL() << "restart_app answered: " << (answer && !answer->reply ? answer->reply.error().dump() : "a value");
}

TEST(RestartApp, ReplacesTheProcessWithTheSameArguments) {
  testing_support::ScratchDir dir("restart");
  auto marker = (dir / "marker").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string filter = "--gtest_filter=RestartProbe.DISABLED_Child";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string marker_arg = "--restart-marker=" + marker;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // Should execv return, _exit(127) ends the forked copy without running the parent's exit
    // handlers, and the status check below fails.
    char* argv[] = {exe.data(), filter.data(), disabled.data(), marker_arg.data(), nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Replacing a process keeps its id, so pid 4242 must give "first 4242" and "restarted 4242". A
  // newly spawned process would record another number.
  std::string expected = "first " + std::to_string(pid) + "\nrestarted " + std::to_string(pid) + "\n";
  EXPECT_EQ(testing_support::read_file(marker), expected);
}
