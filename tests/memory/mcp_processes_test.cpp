// Several processes on one app.db, as they run on a user's machine: the
// desktop and the memory servers of its agents writing the same lists at once,
// and servers that open a new or an older file at the same moment.
#include <thread>

#include <gtest/gtest.h>

#include "db/helpers.hpp"
#include "mcp_child.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"

// A named namespace rather than an anonymous one: test files share unity
// batches, and the helpers' names must not reach the files after this one.
namespace memory_mcp_test {
using testing_support::ScratchDir;

bool mentions_lock_trouble(const std::string& text) {
  return text.find("database is locked") != std::string::npos || text.find("duplicate column") != std::string::npos;
}

TEST(MemoryMcpProcesses, DesktopAndTwoServersWriteOneBotAtOnce) {
  ScratchDir scratch("memory-mcp-together");
  const fs::path home = fs::canonical(scratch.path());
  // Approval on: the servers stage, the desktop approves while they go on.
  constexpr unsigned kBudget = 240;
  write_bot(home, "shared", true, kBudget);
  testing_support::DeskProcess desk(home);
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());

  std::vector<std::unique_ptr<MemoryServerChild>> servers;
  for (int i = 0; i < 2; ++i) {
    servers.push_back(std::make_unique<MemoryServerChild>(home, std::vector<std::string>{"--memory-mcp", "--bot-id",
                                                                                          "shared"}));
    servers.back()->initialize();
  }
  std::vector<std::vector<std::string>> replies(servers.size());
  std::vector<std::thread> writers;
  for (std::size_t s = 0; s < servers.size(); ++s)
    writers.emplace_back([&, s] {
      for (int n = 0; n < 25; ++n) {
        auto content = "server " + std::to_string(s) + " note " + std::to_string(n);
        replies[s].push_back(servers[s]->call({{"action", "add"}, {"target", "memory"}, {"content", content}}).first);
      }
    });

  // Meanwhile the desktop adds of its own and approves what it finds waiting.
  std::vector<std::string> desk_answers;
  auto approve_waiting = [&] {
    auto view = page->call("memory_list", {{"botId", "shared"}});
    EXPECT_EQ(view["ok"], true) << view.dump();
    EXPECT_LE(view["payload"]["memory"]["used"].get<unsigned>(), kBudget);
    for (const auto& write : view["payload"]["pending"])
      desk_answers.push_back(page->call("memory_pending_approve", {{"id", write["id"]}}).dump());
    return view;
  };
  for (int n = 0; n < 15; ++n) {
    desk_answers.push_back(
        page->call("memory_add", {{"botId", "shared"}, {"target", "memory"}, {"content", "desk " + std::to_string(n)}})
            .dump());
    approve_waiting();
  }
  for (auto& t : writers) t.join();

  // Every write a server staged is in the desktop's list until it is approved.
  std::string staged = testing_support::sqlite_script(
      home / ".orvane-desk" / "app.db", "SELECT id FROM pending_memory_writes ORDER BY id;", scratch.path());
  auto view = page->call("memory_list", {{"botId", "shared"}});
  std::string listed;
  std::vector<std::string> ids;
  for (const auto& write : view["payload"]["pending"]) ids.push_back(write["id"]);
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) listed += id + "\n";
  EXPECT_EQ(listed, staged);
  approve_waiting();

  std::size_t queued = 0, full = 0;
  for (const auto& texts : replies)
    for (const auto& text : texts) {
      EXPECT_FALSE(mentions_lock_trouble(text)) << text;
      if (text.find(R"("pending":true)") != std::string::npos) ++queued;
      if (text.find("memory is full") != std::string::npos) ++full;
    }
  for (const auto& answer : desk_answers) {
    EXPECT_FALSE(mentions_lock_trouble(answer)) << answer;
    if (answer.find("memory is full") != std::string::npos) ++full;
  }
  // Both paths were taken: writes queued, and refusals once the list was near its budget.
  EXPECT_GT(queued, 0u);
  EXPECT_GT(full, 0u);

  auto ledger = page->call("memory_list", {{"botId", "shared"}})["payload"]["memory"];
  EXPECT_LE(ledger["used"].get<unsigned>(), kBudget) << ledger.dump();
  EXPECT_GT(ledger["used"].get<unsigned>(), kBudget - 30) << ledger.dump();
  for (auto& server : servers) {
    EXPECT_EQ(server->finish(), 0);
    EXPECT_FALSE(mentions_lock_trouble(server->stderr_text())) << server->stderr_text();
  }
  EXPECT_EQ(desk.stop(SIGTERM), 0);
  EXPECT_FALSE(mentions_lock_trouble(desk.stderr_text())) << desk.stderr_text();
}

// Opening runs the schema and the migrations as one write transaction: servers
// that start together wait for each other instead of failing.
TEST(MemoryMcpProcesses, ServersStartedTogetherAllComeUp) {
  for (bool older : {false, true}) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE((older ? "older file, round " : "new home, round ") + std::to_string(round));
      ScratchDir home("memory-mcp-start");
      write_bot(home.path(), "alpha", false);
      if (older) {
        fs::create_directories(home.path() / ".orvane-desk");
        dbtest::sqlite3(home.path() / ".orvane-desk" / "app.db", dbtest::kOlderSchema);
      }
      std::vector<std::unique_ptr<MemoryServerChild>> servers;
      for (int i = 0; i < 3; ++i)
        servers.push_back(std::make_unique<MemoryServerChild>(
            home.path(), std::vector<std::string>{"--memory-mcp", "--bot-id", "alpha"}));
      for (std::size_t i = 0; i < servers.size(); ++i) {
        auto init = servers[i]->initialize();
        EXPECT_EQ(init["result"]["serverInfo"]["name"], "pallix-memory") << init.dump();
        auto [text, is_error] =
            servers[i]->call({{"action", "add"}, {"target", "memory"}, {"content", "n" + std::to_string(i)}});
        EXPECT_FALSE(is_error) << text;
      }
      for (auto& server : servers) {
        EXPECT_EQ(server->finish(), 0) << server->stderr_text();
        EXPECT_EQ(server->stderr_text(), "");
      }
    }
  }
}

}  // namespace memory_mcp_test
