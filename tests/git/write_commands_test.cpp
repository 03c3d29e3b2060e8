// The nine writing commands through the dispatcher, and their path guard
// through the shell bridge of the real application.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "core/dispatch_support.hpp"
#include "fixture.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "write_support.hpp"

namespace {

using gittest::error_of;

using namespace gittest;
using json = nlohmann::json;
using testing_support::ScratchDir;

// A clone of a bare origin, registered as a workspace.
fs::path make_clone(const fs::path& dir, const std::string& name) {
  // The seed only supplies the first commit. The workspace is cloned from the bare copy, which
  // gives it an `origin` that push and pull can really work with.
  auto seed = init_repo(dir / (name + "-seed"));
  commit_file(seed, "a.txt", "a\n", "base");
  run_git(dir, {"clone", "-q", "--bare", seed.string(), (dir / (name + ".git")).string()});
  run_git(dir, {"clone", "-q", "file://" + (dir / (name + ".git")).string(), (dir / name).string()});
  auto ws = dir / name;
  // Clones do not inherit the seed's local configuration, so the name and address for commits are
  // set again here.
  run_git(ws, {"config", "user.name", "Ada"});
  run_git(ws, {"config", "user.email", "ada@example.invalid"});
  return ws;
}

// The steps build on one another: the commit needs the staged file, the discard returns to the
// text just committed, and the push has that commit to send.
TEST(GitWriteCommands, AnswersThroughTheDispatcher) {
  dispatch_test::TestApp app;
  ScratchDir dir("git-write-commands");
  isolate_libgit2(dir / "home");
  auto db = db::Db::open_with_schema(dir / "app.db");
  ASSERT_TRUE(db) << db.error();
  app.state.db = *db;
  auto ws = make_clone(dir.path(), "ws");
  ASSERT_TRUE(app.state.db->grant_root(ws.string()));
  // Adds the workspace path to each command's arguments. A command the dispatcher does not answer
  // is recorded as a failure and turned into an error reply, so that `error_of` still has
  // something to read.
  auto call = [&](const std::string& cmd, json args) {
    args["path"] = ws.string();
    auto a = app.call(cmd, std::move(args));
    EXPECT_TRUE(a) << cmd;
    return a ? a->reply : dispatch::Reply(std::unexpected(json("declined")));
  };

  write(ws / "a.txt", "changed\n");
  auto staged = call("git_stage", {{"files", {"a.txt"}}});
  ASSERT_TRUE(staged) << error_of(staged);
  EXPECT_EQ(staged->dump(), "null");
  auto id = call("git_commit", {{"message", " change \n"}});
  ASSERT_TRUE(id) << error_of(id);
  EXPECT_EQ(id->get<std::string>(), git_line(ws, {"rev-parse", "HEAD"}));
  EXPECT_EQ(error_of(call("git_commit", {{"message", "\n"}})), "empty commit message");
  // The commit has just taken the staged change, so there is nothing left to unstage; that is
  // still a success.
  EXPECT_EQ(call("git_unstage", {{"files", {"a.txt"}}})->dump(), "null");
  write(ws / "a.txt", "again\n");
  EXPECT_EQ(call("git_discard", {{"files", {"a.txt"}}})->dump(), "null");
  // The text of the last commit, not the "a\n" of the seed.
  EXPECT_EQ(read_bytes(ws / "a.txt"), "changed\n");
  EXPECT_EQ(call("git_push", json::object())->dump(), "null");
  EXPECT_EQ(call("git_pull", json::object())->dump(), "null");
  EXPECT_EQ(call("git_create_branch", {{"name", "topic"}})->dump(), "null");
  EXPECT_EQ(call("git_checkout", {{"branch", "main"}})->dump(), "null");
  // Local branches come before the remote one, and the origin/HEAD reference that a clone sets up
  // is not listed.
  EXPECT_EQ(call("git_branches", json::object())->dump(),
            R"([{"name":"main","isRemote":false},{"name":"topic","isRemote":false},{"name":"origin/main","isRemote":true}])");
  // The explicit length keeps the nul inside the string; built from the literal alone it would end
  // after "a".
  EXPECT_EQ(error_of(call("git_checkout", {{"branch", std::string("a\0b", 3)}})), "data contained a nul byte that could not be represented as a string");
}

// Paired remote browsers reach these commands too: nothing outside the
// registered workspaces is read or changed.
TEST(GitWriteCommands, GuardThroughTheShellBridge) {
  ScratchDir home("git-write-desk");
  auto ws = make_clone(home.path(), "ws");
  auto outside = make_clone(home.path(), "outside");
  write(outside / "a.txt", "local work\n");
  // Taken before any command runs, to compare with after the refusals.
  auto head_before = git_line(outside, {"rev-parse", "HEAD"});

  testing_support::DeskProcess desk(home.path());
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  // Only `ws` is registered; `outside` is built the same way, so the registration is what tells
  // them apart.
  ASSERT_EQ(page->call("add_workspace", {{"path", ws.string()}})["ok"], true);

  auto refused = "path is outside the registered workspaces: " + outside.string();
  // a.txt and main exist in `outside`, so these arguments give the commands no other ground to
  // refuse. The path is added in the loop.
  const std::pair<const char*, json> calls[] = {
      {"git_stage", {{"files", {"a.txt"}}}},     {"git_unstage", {{"files", {"a.txt"}}}},
      {"git_discard", {{"files", {"a.txt"}}}},   {"git_commit", {{"message", "m"}}},
      {"git_branches", json::object()},          {"git_checkout", {{"branch", "main"}}},
      {"git_create_branch", {{"name", "topic"}}}, {"git_pull", json::object()},
      {"git_push", json::object()},
  };
  for (auto& [cmd, args] : calls) {
    auto a = args;
    a["path"] = outside.string();
    auto answer = page->call(cmd, a);
    EXPECT_EQ(answer["error"], refused) << cmd << ": " << answer.dump();
  }
  // The uncommitted text would be lost to a discard, and HEAD would move with a commit. The next
  // check looks for `topic`: `rev-parse -q --verify` ends with code 1 when the reference does not
  // exist.
  EXPECT_EQ(read_bytes(outside / "a.txt"), "local work\n");
  EXPECT_EQ(git_line(outside, {"rev-parse", "HEAD"}), head_before);
  EXPECT_EQ(git_cli(outside, {"rev-parse", "-q", "--verify", "refs/heads/topic"}).code, 1);
  // The counter-check: the same bridge does answer for the registered workspace.
  auto inside = page->call("git_branches", {{"path", ws.string()}});
  EXPECT_EQ(inside["ok"], true) << inside.dump();
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

}  // namespace
