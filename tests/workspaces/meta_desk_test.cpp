// A workspace's meta as a page or a paired device can send it: the real
// orvane-desk, its window's channels and its web access server.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"
#include "workspaces/registry.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::BridgePage;
using testing_support::error_of;

// An object of one-digit members whose compact text takes exactly `bytes`
// (at least 20): as many names as that size holds, the last value padded.
json meta_of_size(std::size_t bytes) {
  json meta = json::object();
  std::size_t size = 2;  // the braces
  for (int i = 0; size + 11 + 9 <= bytes; ++i) {
    meta[fmt::format("k{:05}", i)] = 0;  // "k00000":0 and a comma
    size += 11;
  }
  // Last in name order: "pad":"…", 8 bytes and the padding.
  meta["pad"] = std::string(bytes - size - 8, 'x');
  EXPECT_EQ(meta.dump().size(), bytes);
  return meta;
}

class WorkspaceMetaDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    info = desk.wait_ready();
    ASSERT_TRUE(info) << desk.stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    other = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open() && other->open());
  }
  fs::path folder(int i) {
    auto p = home / "ws" / std::to_string(i);
    fs::create_directories(p);
    return p;
  }

  testing_support::ScratchDir home{"workspace-meta"};
  testing_support::DeskProcess desk{home.path()};
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<BridgePage> page, other;
};

// The largest meta accepted is kept and listed as it was sent; one byte more,
// or a meta of 100,000 names, is refused with the cap named, by the window's
// channel and by a paired device on /ws alike.
TEST_F(WorkspaceMetaDesk, MetaIsCappedAndListedAsSent) {
  const std::string refusal =
      "meta must be at most " + std::to_string(history::kMaxMetaBytes) + " bytes as compact JSON";
  auto largest = meta_of_size(history::kMaxMetaBytes);
  auto added = page->call("add_workspace", {{"path", folder(0).string()}, {"meta", largest}});
  ASSERT_EQ(error_of(added), "<ok>");
  EXPECT_EQ(added["payload"]["meta"], largest);
  auto listed = page->call("list_workspaces");
  ASSERT_EQ(error_of(listed), "<ok>");
  ASSERT_EQ(listed["payload"].size(), 1u);
  EXPECT_EQ(listed["payload"][0]["meta"], largest);

  json many = json::object();
  for (int i = 0; i < 100'000; ++i) many["k" + std::to_string(i)] = i;
  auto web = testing_support::start_web_access(*page);
  ASSERT_EQ(web.error, "<ok>");
  auto remote = web.session();
  ASSERT_TRUE(remote->open());
  for (const auto& meta : {meta_of_size(history::kMaxMetaBytes + 1), many}) {
    EXPECT_EQ(error_of(page->call("add_workspace", {{"path", folder(1).string()}, {"meta", meta}})), refusal);
    EXPECT_EQ(error_of(remote->call("add_workspace", {{"path", folder(1).string()}, {"meta", meta}})), refusal);
  }
  listed = remote->call("list_workspaces");
  ASSERT_EQ(error_of(listed), "<ok>");
  EXPECT_EQ(listed["payload"].size(), 1u);
}

// Listing runs off the main thread: while one channel's listings of 100
// workspaces with the largest meta are in flight, another channel's calls go
// on being answered. Had the listings held the main thread, every call of the
// other channel would wait behind them, and at most the one in flight could
// be answered before the last listing. A count of calls, not a time, so a
// loaded machine slows both sides alike; two dozen listings in a row, so that
// their work outlasts a handful of the other channel's round trips however
// fast one listing is.
TEST_F(WorkspaceMetaDesk, ListingHoldsUpNoOtherChannel) {
  auto meta = meta_of_size(history::kMaxMetaBytes);
  ASSERT_EQ(error_of(page->call("add_workspace", {{"path", folder(0).string()}, {"meta", meta}})), "<ok>");
  // 99 more rows like it, written as the app wrote the first.
  testing_support::sqlite_script(desk.app_home() / "app.db",
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 99)\n"
                                 "INSERT INTO workspaces(id, path, name, last_opened_at, meta)\n"
                                 "SELECT 'copy-' || i, path || '-' || i, name, last_opened_at, meta FROM n, workspaces;",
                                 home / "sql");
  constexpr int kListings = 24;
  for (int i = 0; i < kListings; ++i) page->invoke(1000 + i, "list_workspaces");
  std::atomic<int> listed{0};
  std::thread reader([&] {
    for (int got = 0; got < kListings;) {
      auto frame = page->read(60);
      if (frame["type"] != "response") continue;
      EXPECT_EQ(error_of(frame), "<ok>");
      EXPECT_EQ(frame["payload"].size(), 100u);
      listed = ++got;
    }
  });
  int served = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Five answers while listings are still pending show the channel is not
  // held up; calling on past that would only take the processors from them.
  while (listed < kListings && served < 5 && std::chrono::steady_clock::now() < deadline) {
    auto version = other->call("host_app_version");
    ASSERT_EQ(version["payload"], "0.2.0");
    if (listed < kListings) ++served;
  }
  reader.join();
  EXPECT_EQ(listed, kListings);
  EXPECT_GE(served, 5) << "the other channel's calls waited for the listings";
}

}  // namespace
