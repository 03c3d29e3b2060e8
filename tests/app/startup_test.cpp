#include "app/lib.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using testing_support::ScratchDir;

namespace {

struct Outcome {
  int exit_code = -1;  // -1 when ended by a signal
  std::string err;
};

// Whether the desktop is up: its shell has written the runtime file naming it,
// which happens after the quit signals are handled.
bool waiting_for_quit(pid_t pid, const fs::path& home) {
  std::ifstream in(home / ".orvane-desk" / "shell-bridge.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("\"pid\": " + std::to_string(pid)) != std::string::npos ||
         text.find("\"pid\":" + std::to_string(pid)) != std::string::npos;
}

// Starts the real executable with only the given HOME. A desktop start
// (quit_signal != 0) is asked to quit with that signal once it waits for one.
Outcome run_desk(const std::vector<std::string>& args, const fs::path& home, int quit_signal) {
  std::vector<std::string> argv_s{ORVANE_DESK_EXE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                 "XDG_CONFIG_HOME=" + (home / ".config").string()};
  auto to_c = [](std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = to_c(argv_s);
  auto envp = to_c(env_s);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) throw std::runtime_error("spawn");

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  bool signalled = false;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "orvane-desk did not end";
      break;
    }
    if (quit_signal && !signalled && waiting_for_quit(pid, home)) {
      ::kill(pid, quit_signal);
      signalled = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Outcome out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.err.append(buf, std::size_t(n));
  ::close(pipefd[0]);
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  if (quit_signal) {
    EXPECT_TRUE(signalled) << "the desktop never waited for a quit signal";
  }
  return out;
}

}  // namespace

TEST(Startup, SwitchesChooseTheMode) {
  const std::string cu = "[computer-use] MCP server exited: ";
  const std::string mem = "[memory] MCP server exited: ";
  struct Case {
    std::vector<std::string> args;
    std::string mode;  // "computer-use", "memory" or "desktop"
    int quit_signal = SIGTERM;
  };
  const Case cases[] = {
      {{"--computer-use-mcp"}, "computer-use"},
      {{"--memory-mcp"}, "memory"},
      {{"--memory-mcp", "--bot-id", "helper"}, "memory"},
      {{"first", "--memory-mcp"}, "memory"},
      {{"--memory-mcp", "--computer-use-mcp"}, "computer-use"},
      {{}, "desktop"},
      {{}, "desktop", SIGINT},
      {{"--computer-use-mcp=1"}, "desktop"},
      {{"--memory-mcp=bot"}, "desktop"},
      {{"--Computer-Use-MCP"}, "desktop"},
      {{"--MEMORY-MCP"}, "desktop"},
      {{"--computer-use-mcpx", " --memory-mcp"}, "desktop"},
      {{"--bot-id", "helper"}, "desktop"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (auto& a : c.args) label += "[" + a + "]";
    ScratchDir home("home");
    bool desktop = c.mode == "desktop";
    auto out = run_desk(c.args, home.path(), desktop ? c.quit_signal : 0);
    EXPECT_TRUE(fs::is_directory(home / ".orvane-desk")) << label;
    if (desktop) {
      EXPECT_EQ(out.exit_code, 0) << label;
      EXPECT_EQ(testing_support::without_dsh_autostart_failure(out.err), "") << label;
    } else {
      EXPECT_EQ(out.exit_code, 1) << label;
      const auto& line = c.mode == "computer-use" ? cu : mem;
      // Both servers' input is /dev/null: they end before an initialize, the
      // memory server after the notice of an unbound session where no bot is named.
      auto exit_line = out.err.find(line);
      EXPECT_NE(exit_line, std::string::npos) << label << ": " << out.err;
      if (c.mode == "computer-use") {
        EXPECT_EQ(exit_line, 0u) << label << ": " << out.err;
      }
      EXPECT_EQ(out.err.substr(exit_line), line + "MCP initialize: the input ended before an initialize request\n")
          << label;
      EXPECT_EQ(out.err.find(c.mode == "computer-use" ? mem : cu), std::string::npos) << label;
    }
  }
}

TEST(Startup, UnwritableHomeStopsEveryModeWith101) {
  ScratchDir dir("home");
  // a file where a folder must be refuses even a privileged user
  testing_support::write_file(dir / "not-a-folder", "x");
  auto blocked = dir / "not-a-folder" / "home";
  for (const auto& args : {std::vector<std::string>{}, {"--computer-use-mcp"}, {"--memory-mcp"}}) {
    auto out = run_desk(args, blocked, 0);
    EXPECT_EQ(out.exit_code, 101) << (args.empty() ? "desktop" : args[0]);
    EXPECT_EQ(out.err.rfind("[app] failed to create app home: ", 0), 0u) << out.err;
    EXPECT_EQ(out.err.find("MCP server exited"), std::string::npos) << out.err;
  }
}

TEST(Startup, ConfigurationBuildsOnAnEightMiBStack) {
  std::size_t stack = 0;
  char name[32] = {};
  auto r = lib::run_on_config_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(r);
  EXPECT_GE(stack, lib::kConfigStackBytes);
  EXPECT_STREQ(name, "config-builder");

  auto panicked = lib::run_on_config_thread([] { throw std::runtime_error("table broken"); });
  ASSERT_FALSE(panicked);
  EXPECT_TRUE(panicked.error().started);
  EXPECT_EQ(panicked.error().message, "table broken");
}

TEST(Startup, AnAppDbThatCannotOpenStillStopsTheDesktopWith101) {
  ScratchDir home("home");
  // A folder where the database file must be: SQLite cannot open it. The
  // opening runs beside the rest of start-up and may fail before or after the
  // runtime file is written; either way the process ends and no runtime file
  // is left naming it.
  fs::create_directories(home / ".orvane-desk" / "app.db");
  auto out = run_desk({}, home.path(), 0);
  EXPECT_EQ(out.exit_code, 101) << out.err;
  EXPECT_NE(out.err.find("error while building the application: failed to open app db: "), std::string::npos)
      << out.err;
  EXPECT_FALSE(fs::exists(home / ".orvane-desk" / "shell-bridge.json")) << "no runtime file names a stopped desktop";
}
