// What the application meets in its home and its predecessor's folders when it
// starts: special and giant files where an older build kept its lists are
// passed over, never waited on or read whole, and what writers killed
// mid-write left is swept from the folders the app writes.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::DeskProcess;
using testing_support::ScratchDir;

// Peak resident memory of a running process, in bytes (0 when unknown).
std::size_t peak_resident_bytes(pid_t pid) {
  auto status = testing_support::read_proc_file(fs::path("/proc") / std::to_string(pid) / "status");
  auto at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 6)) * 1024;
}

void make_sparse(const fs::path& path, off_t size) {
  fs::create_directories(path.parent_path());
  testing_support::write_file(path, "[");
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

bool wait_for_text(const DeskProcess& desk, const std::string& text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (desk.stderr_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(StartUpFiles, SpecialAndGiantFilesOfAnOlderBuildAreSkippedAndTheAppStarts) {
  using Plant = std::function<void(const fs::path&)>;
  const Plant fifo = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
  };
  const Plant device = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    fs::create_symlink("/dev/zero", p);
  };
  const auto sparse = [](off_t size) { return Plant([size](const fs::path& p) { make_sparse(p, size); }); };
  struct Case {
    const char* name;
    const char* file;  // in the home
    Plant plant;
    std::string diagnostic;  // on standard error, after the path
  };
  const std::string skipped = ": not a regular file", too_large = ": larger than 4194304 bytes";
  const char* workspaces = ".config/com.lorbek.pallix/workspaces.json";
  const char* agents = ".pallix/agent.json";
  const Case cases[] = {
      {"fifo at the workspace list", workspaces, fifo, skipped},
      {"link to a device at the workspace list", workspaces, device, skipped},
      {"sparse 2 GiB workspace list", workspaces, sparse(off_t(2) << 30), too_large},
      {"workspace list one byte over its cap", workspaces, sparse((off_t(4) << 20) + 1), too_large},
      {"fifo at the older settings", ".config/com.lorbek.pallix/settings.json", fifo, skipped},
      {"fifo at the older agent list", agents, fifo, skipped},
      {"sparse 2 GiB older agent list", agents, sparse(off_t(2) << 30), too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir home("start-up-legacy");
    const auto planted = home / c.file;
    c.plant(planted);
    DeskProcess desk(home.path());
    // Its usual start: the waiting limit every desktop test gives it.
    auto info = desk.wait_ready();
    ASSERT_TRUE(info) << desk.stderr_text();
    EXPECT_NE(desk.stderr_text().find(planted.string() + c.diagnostic), std::string::npos) << desk.stderr_text();
    // Nothing of the giant was read: far below its size, whatever the build.
    const auto peak = peak_resident_bytes(desk.pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, std::size_t(1) << 30);
    EXPECT_EQ(desk.stop(SIGTERM), 0) << desk.stderr_text();
  }
}

TEST(StartUpFiles, WhatKilledWritersLeftIsSweptAndNothingElse) {
  ScratchDir home("start-up-sweep");
  const auto app_home = home / ".orvane-desk";
  // Left by writers killed mid-write: named as the writer names its temporaries.
  const fs::path left[] = {app_home / "config.json.0123456789abcdef.tmp",
                           app_home / "bots" / "b1" / "bot.json.fedcba9876543210.tmp",
                           app_home / "skills-hub" / "registry.json.00112233445566aa.tmp",
                           home / ".claude" / "settings.json.a1b2c3d4e5f60718.tmp"};
  // The same shape where the app writes no such file, or in a folder it does not own.
  const fs::path kept[] = {home / ".claude" / "notes.json.a1b2c3d4e5f60718.tmp",
                           app_home / "plugins" / "p" / "data.json.0123456789abcdef.tmp",
                           home / "project" / "state.json.0123456789abcdef.tmp"};
  for (const auto& p : left) {
    fs::create_directories(p.parent_path());
    testing_support::write_file(p, "half");
  }
  for (const auto& p : kept) {
    fs::create_directories(p.parent_path());
    testing_support::write_file(p, "theirs");
  }
  DeskProcess desk(home.path());
  ASSERT_TRUE(desk.wait_ready()) << desk.stderr_text();
  ASSERT_TRUE(wait_for_text(desk, "[setup] removed 4 temporary file(s) left by interrupted writes",
                            std::chrono::seconds(20)))
      << desk.stderr_text();
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_EQ(testing_support::read_file(p), "theirs") << p;
  EXPECT_EQ(desk.stop(SIGTERM), 0) << desk.stderr_text();
}
