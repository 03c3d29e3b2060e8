// One desktop per application home, with the real orvane-desk: a second
// desktop on a home whose desktop runs points at it and ends without touching
// its announcement; the memory MCP server the desktop's agents start still
// runs beside it; a desktop removes shell-bridge.json at its end only while
// the file still names it, and leaves the home free for the next one.
#include <gtest/gtest.h>

#include <signal.h>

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

}  // namespace one_desktop_tests
