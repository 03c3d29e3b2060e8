// The five commands through the dispatcher and through the shell bridge of the
// real application: the path guard before any repository is opened, and the
// deferred answers that leave the runtime's workers free.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "core/dispatch_support.hpp"
#include "fixture.hpp"
#include "git/status.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"

namespace {

using gittest::error_of;

using namespace gittest;
using json = nlohmann::json;
using testing_support::ScratchDir;

// An application state with its own database and one granted repository. a.txt is committed with
// one line and then gains a second, so the tests expect exactly one unstaged change with one
// addition.
struct GitApp : dispatch_test::TestApp {
  ScratchDir dir{"git-commands"};
  fs::path ws = dir / "ws";
  GitApp() {
    auto db = db::Db::open_with_schema(dir / "app.db");
    EXPECT_TRUE(db) << db.error();
    state.db = *db;
    init_repo(ws);
    commit_file(ws, "a.txt", "a\n");
    write(ws / "a.txt", "a\nb\n");
    // The commands answer only for registered roots, so the grant has to come before any call.
    EXPECT_TRUE(state.db->grant_root(ws.string()));
  }
};

TEST(GitCommands, AnswerThroughTheDispatcher) {
  GitApp app;
  auto status = app.call("git_status", {{"path", app.ws.string()}});
  ASSERT_TRUE(status && status->reply) << error_of(status->reply);
  EXPECT_EQ(status->reply->dump(),
            R"({"branch":"main","staged":[],"unstaged":[{"path":"a.txt","status":"modified","additions":1,"deletions":0}],"untracked":[]})");
  auto diff = app.call("git_diff", {{"path", app.ws.string()}, {"file", "a.txt"}, {"staged", false}});
  ASSERT_TRUE(diff && diff->reply) << error_of(diff->reply);
  EXPECT_NE(diff->reply->get<std::string>().find("+b\n"), std::string::npos);
  auto colors = app.call("git_file_colors", {{"path", app.ws.string()}, {"files", {"a.txt", "b"}}});
  // The file b has no change to report, so it gets no entry instead of an empty one.
  EXPECT_EQ(colors->reply->dump(), R"({"a.txt":"modified"})");
  auto summaries = app.call("git_repository_summaries", {{"paths", {app.ws.string()}}});
  EXPECT_EQ((*summaries->reply)[0]["changed"], 1);
  // A level without directories fails the whole call with an argument error; an empty array, as in
  // the next call, is enough.
  auto tree = app.call("git_tree_status", {{"levels", {{{"path", app.ws.string()}, {"files", {"a.txt"}}}}}});
  EXPECT_EQ(error_of(tree->reply),
            "invalid args `levels` for command `git_tree_status`: missing field `directories`");
  tree = app.call("git_tree_status",
                  {{"levels", {{{"path", app.ws.string()}, {"files", {"a.txt"}}, {"directories", json::array()}}}}});
  ASSERT_TRUE(tree->reply) << error_of(tree->reply);
  EXPECT_EQ((*tree->reply)["repositories"].size(), 1u);
  EXPECT_EQ((*tree->reply)["fileColors"][app.ws.string()]["a.txt"], "modified");
}

// More git_status calls held inside their scan than there are runtime workers:
// another async command still answers, because none of them holds a worker.
TEST(GitCommands, HeldScansLeaveTheWorkersFree) {
  GitApp app;
  // hardware_concurrency may return 0, so at least 3 calls are held; 8 threads give 9.
  const int held = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 1;
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  // Each scan counts itself in, wakes the test and then sleeps until release is set. The mutex
  // guards both inside and release.
  git::testing::set_status_scan_hook([&] {
    std::unique_lock lock(mutex);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  // Sized in full at once, so no collector moves after its responder has been handed out.
  std::vector<dispatch_test::Collector> calls(static_cast<std::size_t>(held));
  for (auto& c : calls)
    dispatch::invoke(app.state, {"git_status", {{"path", app.ws.string()}}, false, dispatch_test::main_window()},
                     c.responder());
  {
    std::unique_lock lock(mutex);
    // Waits until every call is inside its scan; only then does an answer to another command show
    // that a worker is free.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside == held; })) << inside;
  }
  auto other = app.call("git_file_colors", {{"path", app.ws.string()}, {"files", {"a.txt"}}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->reply->dump(), R"({"a.txt":"modified"})");
  // Still no answers, so the other command was served while all the scans were held.
  for (auto& c : calls) EXPECT_EQ(c.count(), 0);
  {
    // release changes under the mutex so that a scan between testing it and going to sleep cannot
    // miss the wake-up.
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  for (auto& c : calls) {
    auto a = c.wait(std::chrono::seconds(20));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->reply) << error_of(a->reply);
  }
  // The hook refers to locals of this test, so it is cleared before they go, and only after every
  // call has answered.
  git::testing::set_status_scan_hook({});
}

// Paired remote browsers reach these commands too: a repository outside the
// registered workspaces is refused, through the real application's bridge.
TEST(GitCommands, GuardThroughTheShellBridge) {
  ScratchDir home("git-desk");
  auto ws = init_repo(home / "ws");
  commit_file(ws, "a.txt", "a\n");
  write(ws / "a.txt", "b\n");
  auto outside = init_repo(home / "outside");
  commit_file(outside, "o.txt", "o\n");
  write(outside / "o.txt", "p\n");

  testing_support::DeskProcess desk(home.path());
  // The port and token that the page connects with are known only once the process is ready.
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  // Only ws is registered; outside is an equally valid repository with a change of its own, so a
  // refusal can come only from the guard.
  ASSERT_EQ(page->call("add_workspace", {{"path", ws.string()}})["ok"], true);

  auto refused = "path is outside the registered workspaces: " + outside.string();
  auto status = page->call("git_status", {{"path", outside.string()}});
  EXPECT_EQ(status["error"], refused) << status.dump();
  auto diff = page->call("git_diff", {{"path", outside.string()}, {"file", ""}, {"staged", false}});
  EXPECT_EQ(diff["error"], refused) << diff.dump();
  // Commands that take several paths or files do not fail here: the summaries drop the outside
  // repository and keep ws, and the colors come back as an empty object.
  auto summaries = page->call("git_repository_summaries", {{"paths", {outside.string(), ws.string()}}});
  ASSERT_EQ(summaries["ok"], true) << summaries.dump();
  ASSERT_EQ(summaries["payload"].size(), 1u);
  EXPECT_EQ(summaries["payload"][0]["path"], ws.string());
  auto colors = page->call("git_file_colors", {{"path", outside.string()}, {"files", {"o.txt"}}});
  EXPECT_EQ(colors["payload"], json::object()) << colors.dump();
  // The counterpart to the refusals: the same command on the registered repository answers with
  // its change.
  auto inside = page->call("git_status", {{"path", ws.string()}});
  ASSERT_EQ(inside["ok"], true) << inside.dump();
  EXPECT_EQ(inside["payload"]["unstaged"][0]["path"], "a.txt");
  // After SIGTERM the application must end by itself with exit code 0.
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

}  // namespace
