// The session scan of the running desktop over a HOME of agent layouts: the
// progress a full pass reports, the rows a registration brings, and a removal.
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/history_home.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::BridgePage;
using testing_support::DeskProcess;
using testing_support::HistoryHome;
using testing_support::ScratchDir;

// Reads frames until a whole pass (progress 0 of `total` up to its finished
// event) has been seen; answers its events, progress and sessions://changed.
std::vector<std::string> whole_pass(BridgePage& page, std::uint64_t total) {
  std::vector<std::string> pass;
  bool started = false;
  for (;;) {
    auto f = nlohmann::ordered_json::parse(page.read_text(60));
    if (f["type"] != "event") continue;
    std::string name = f.value("name", "");
    if (name == "scan://progress") {
      auto& p = f["payload"];
      if (p["total"] != total) continue;  // a pass over another set of candidates
      if (p["done"] == 0 && !p["finished"].get<bool>()) {
        started = true;
        pass.clear();
      }
      if (!started) continue;
      pass.push_back(p.dump());
      if (p["finished"].get<bool>()) return pass;
    } else if (name == "sessions://changed" && started) {
      pass.push_back("changed");
    }
  }
}

TEST(ScanDesk, FullPassProgressRegistrationAndRemoval) {
  ScratchDir dir("scan-desk");
  HistoryHome h(dir.path());
  fs::path ws = dir / "project";
  fs::create_directories(ws);
  for (int i = 0; i < 120; ++i)
    h.file(".orvane-desk/codex-home/sessions/2026/rollout-" + std::to_string(i) + ".jsonl",
           HistoryHome::codex_transcript("x" + std::to_string(i), (ws / (i % 2 ? "sub" : "")).string()));
  DeskProcess desk(dir.path());
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());

  // No workspace: no row, so every pass is a full one; a rescan shows one whole.
  page->invoke(1, "rescan_sessions");
  // Each record in its own key order, as the wire carries it.
  auto progress = [](int done, bool finished) {
    return "{\"done\":" + std::to_string(done) + ",\"total\":120,\"finished\":" + (finished ? "true" : "false") + "}";
  };
  std::vector<std::string> expected{progress(0, false)};
  for (int i = 2; i <= 120; i += 2) expected.push_back(progress(i, false));
  expected.push_back("changed");
  expected.push_back(progress(120, true));
  EXPECT_EQ(whole_pass(*page, 120), expected);

  // A registration brings the workspace's sessions, the sub-folder ones included.
  h.claude(ws.string(), "c1");
  page->invoke(2, "add_workspace", {{"path", ws.string()}});
  whole_pass(*page, 121);
  auto listed = page->call("list_sessions");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(listed["payload"].size(), 121u);
  std::size_t in_sub = 0;
  for (auto& s : listed["payload"]) in_sub += s["workspacePath"] == (ws / "sub").string();
  EXPECT_EQ(in_sub, 60u);

  // Removing the workspace removes its sub-folder Codex sessions as well.
  auto workspaces = page->call("list_workspaces");
  ASSERT_EQ(workspaces["payload"].size(), 1u);
  ASSERT_EQ(page->call("remove_workspace", {{"id", workspaces["payload"][0]["id"]}})["ok"], true);
  EXPECT_EQ(page->call("list_sessions")["payload"].size(), 0u);
}

// SIGTERM while the history is being filled: the desktop ends at once, with
// status 0 and a whole database; what it did not get to, the next start does.
TEST(ScanDesk, SigtermDuringThePassEndsAtOnceAndTheNextStartFinishes) {
  ScratchDir dir("scan-desk-stop");
  HistoryHome h(dir.path());
  fs::path ws = dir / "project";
  fs::create_directories(ws);
  const int n = 3000;
  // Long enough that the pass takes many seconds.
  std::string transcript;
  for (int i = 0; i < 6; ++i) transcript += HistoryHome::fixture("claude");
  for (int i = 0; i < n; ++i) h.claude(ws.string(), "s" + std::to_string(i), transcript);
  {
    DeskProcess desk(dir.path());
    auto info = desk.wait_ready();
    ASSERT_TRUE(info) << desk.stderr_text();
    auto page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
    page->invoke(1, "add_workspace", {{"path", ws.string()}});
    // The pass over the workspace's sessions has begun.
    for (bool begun = false; !begun;) {
      auto f = nlohmann::ordered_json::parse(page->read_text(60));
      begun = f["type"] == "event" && f.value("name", "") == "scan://progress" && f["payload"]["total"] == n &&
              f["payload"]["done"] > 0;
    }
    EXPECT_EQ(desk.stop(SIGTERM, std::chrono::seconds(5)), 0) << desk.stderr_text();
    auto check = testing_support::sqlite_script(desk.app_home() / "app.db", "PRAGMA integrity_check;", dir.path());
    EXPECT_EQ(check, "ok\n");
    // The pass stopped where it was instead of running to its end.
    auto rows = testing_support::sqlite_script(desk.app_home() / "app.db", "SELECT count(*) FROM sessions;", dir.path());
    EXPECT_LT(std::stoi(rows), n) << rows;
  }
  DeskProcess again(dir.path());
  auto info = again.wait_ready();
  ASSERT_TRUE(info) << again.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  json listed, search;
  for (;;) {
    listed = page->call("list_sessions");
    search = page->call("search_messages", {{"query", ""}});
    if ((listed["payload"].size() == static_cast<std::size_t>(n) && search["payload"]["pending"] == 0) ||
        std::chrono::steady_clock::now() > deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(listed["payload"].size(), static_cast<std::size_t>(n));
  EXPECT_EQ(search["payload"]["pending"], 0) << search.dump();
  EXPECT_EQ(again.stop(SIGTERM), 0);
}

}  // namespace
