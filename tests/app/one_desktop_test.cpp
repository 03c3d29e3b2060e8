// One desktop per application home, with the real orvane-desk: a second
// desktop on a home whose desktop runs points at it and ends without touching
// its announcement; the memory MCP server the desktop's agents start still
// runs beside it; a desktop removes shell-bridge.json at its end only while
// the file still names it, and leaves the home free for the next one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "memory/mcp_child.hpp"
#include "platform/process.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/sanitizer_allowance.hpp"
#include "support/temp_home.hpp"

namespace one_desktop_tests {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

// A desktop started on `home` as a plain child of the test, run to its end.
platform::process::Output run_second_desktop(const fs::path& home) {
  platform::process::SpawnOptions options;
  options.program = ORVANE_DESK_EXE;
  auto env = memory_mcp_test::home_env(home);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env[name] = value;
  options.env = platform::env::Environment(env.begin(), env.end());
  options.stdout_mode = options.stderr_mode = platform::process::Stdio::Pipe;
  auto run = platform::process::run_with_timeout(options, testing_support::sanitizer::time_limit(std::chrono::seconds(60)));
  EXPECT_TRUE(run) << (run ? "" : run.error());
  return run ? *run : platform::process::Output{};
}

std::string announced_token(const fs::path& app_home) {
  auto doc = nlohmann::json::parse(testing_support::read_file(app_home / "shell-bridge.json"), nullptr, false);
  return doc.is_object() ? doc.value("token", "") : "";
}

TEST(OneDesktopPerHome, ASecondDesktopPointsAtTheRunningOneAndLeavesIt) {
  ScratchDir scratch("one-desk");
  const fs::path home = fs::canonical(scratch.path());
  testing_support::DeskProcess first(home);
  auto info = first.wait_ready();
  ASSERT_TRUE(info) << first.stderr_text();

  auto second = run_second_desktop(home);
  EXPECT_FALSE(second.timed_out);
  EXPECT_EQ(second.status.code, 3) << second.stderr_text;
  EXPECT_EQ(second.stdout_text, "http://localhost:" + std::to_string(info->port) + "/?token=" + info->token + "\n");
  EXPECT_NE(second.stderr_text.find("Orvane Desk is already running for this home (" + (home / ".orvane-desk").string() +
                                    "), process " + std::to_string(first.pid())),
            std::string::npos)
      << second.stderr_text;

  // The first is still found through its announcement, and answers through it.
  EXPECT_EQ(announced_token(first.app_home()), info->token);
  auto again = first.wait_ready(std::chrono::seconds(5));
  ASSERT_TRUE(again);
  auto page = testing_support::main_window_page(again->port, again->token);
  ASSERT_TRUE(page->open());
  EXPECT_EQ(testing_support::wait_for_app_db(*page), "<ok>");

  // The memory server the desktop's agents start runs beside it on the same home.
  memory_mcp_test::write_bot(home, "alpha", false);
  memory_mcp_test::MemoryServerChild server(home, {"--memory-mcp", "--bot-id", "alpha"});
  auto hello = server.initialize();
  EXPECT_TRUE(hello["result"].is_object()) << hello.dump();
  auto [text, failed] = server.call({{"action", "add"}, {"target", "memory"}, {"content", "beside the desktop"}});
  EXPECT_FALSE(failed) << text;
  EXPECT_EQ(server.finish(), 0) << server.stderr_text();

  EXPECT_EQ(first.stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(first.app_home() / "shell-bridge.json"));
}

TEST(OneDesktopPerHome, AnAnnouncementNotItsOwnStaysAndTheNextDesktopStarts) {
  ScratchDir scratch("one-desk-next");
  const fs::path home = fs::canonical(scratch.path());
  std::string first_token;
  {
    testing_support::DeskProcess first(home);
    auto info = first.wait_ready();
    ASSERT_TRUE(info) << first.stderr_text();
    first_token = info->token;
    const std::string other = R"({"url":"http://localhost:1/?token=other","port":1,"token":"other","pid":1})";
    testing_support::write_file(first.app_home() / "shell-bridge.json", other);
    EXPECT_EQ(first.stop(SIGTERM), 0);
    EXPECT_EQ(testing_support::read_file(first.app_home() / "shell-bridge.json"), other);
  }
  // The home is free again once its desktop ended.
  testing_support::DeskProcess next(home);
  auto info = next.wait_ready();
  ASSERT_TRUE(info) << next.stderr_text();
  EXPECT_NE(info->token, first_token);
  EXPECT_EQ(next.stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(next.app_home() / "shell-bridge.json"));
}

// What stands at the start-up marker or at the home lock and is not a plain
// file stops the start at once with a line that names it; a FIFO is never
// opened to wait for a peer. Once it is gone the home starts as usual.
TEST(OneDesktopPerHome, AMarkerOrLockThatIsNoPlainFileIsRefusedAtOnce) {
  struct Case {
    const char* name;
    const char* file;
    void (*make)(const fs::path& at);
    const char* said;
  };
  const Case cases[] = {
      {"FIFO marker", "app.db.in-use", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       " is a FIFO, not a regular file"},
      {"folder marker", "app.db.in-use", [](const fs::path& at) { fs::create_directory(at); },
       " is a directory, not a regular file"},
      {"linked marker", "app.db.in-use", [](const fs::path& at) { fs::create_symlink(at.parent_path() / "elsewhere", at); },
       " is a symbolic link, not a regular file"},
      {"FIFO lock", "desktop.lock", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "lock is a FIFO, not a regular file: "},
      {"folder lock", "desktop.lock", [](const fs::path& at) { fs::create_directory(at); },
       "lock is a directory, not a regular file: "},
      {"linked lock", "desktop.lock", [](const fs::path& at) { fs::create_symlink(at.parent_path() / "elsewhere", at); },
       "lock is a symbolic link: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch("odd-entry");
    const fs::path home = fs::canonical(scratch.path());
    const auto at = home / ".orvane-desk" / c.file;
    fs::create_directories(at.parent_path());
    c.make(at);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto run = run_second_desktop(home);
    EXPECT_FALSE(run.timed_out) << "the start waited on " << at;
    EXPECT_EQ(run.status.code, 101) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(at.string()), std::string::npos) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(c.said), std::string::npos) << run.stderr_text;
    EXPECT_EQ(run.stderr_text.find("reparse"), std::string::npos) << run.stderr_text;
    EXPECT_FALSE(fs::exists(home / ".orvane-desk" / "elsewhere")) << "a link is not followed";
    EXPECT_FALSE(fs::exists(home / ".orvane-desk" / "shell-bridge.json"));

    fs::remove(at);
    testing_support::DeskProcess next(home);
    EXPECT_TRUE(next.wait_ready()) << next.stderr_text();
    EXPECT_EQ(next.stop(SIGTERM), 0);
  }
}

}  // namespace one_desktop_tests
