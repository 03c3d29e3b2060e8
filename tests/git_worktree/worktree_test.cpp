// The worktree commands against real repositories and the git command line:
// the runner and its cancel, the listing, creation with its progress events
// and its workspace row, removal, the merge check and the pull-request lookup
// with a scripted `gh` on PATH.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "db/db.hpp"
#include "core/dispatch_support.hpp"
#include "git/fixture.hpp"
#include "git_worktree/create.hpp"
#include "git_worktree/pr.hpp"
#include "git_worktree/remove.hpp"
#include "git_worktree/runner.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace {

using gittest::error_of;

using namespace gittest;
using json = nlohmann::json;
using testing_support::ScratchDir;
namespace gw = git_worktree;

// Keeps the payloads of the creation's progress events in the order they arrive. The mutex lets a
// command emit on one thread while another reads. payloads() returns a copy, so stages() parses
// without holding the lock, and it must not take the lock itself because payloads() does and
// std::mutex is not recursive.
class StageRecorder : public event_sink::EmitTarget {
 public:
  void emit(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    // Events under other names are dropped, so the exact counts in the tests concern the creation
    // alone.
    if (name == "worktree://create-progress") events_.push_back(std::string(payload));
  }
  std::vector<std::string> payloads() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (auto& p : payloads()) out.push_back(json::parse(p)["stage"]);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Replaces one variable of every child's environment for the life of the object.
struct EnvOverride {
  std::string name;
  // The body uses the member `name`, since the parameter has been moved from by then.
  EnvOverride(std::string n, std::string value) : name(std::move(n)) { platform::env::set(name, std::move(value)); }
  ~EnvOverride() { platform::env::reset(name); }
};

// Runs one query through the sqlite3 command line, reading the database file from outside the
// application. Columns are joined by `|` and rows by line ends. The query sits in double quotes
// for the shell, so it may contain single quotes but no double ones. std::system returns only a
// status, hence the detour through a file.
std::string worktree_db_rows(const fs::path& db, const std::string& sql) {
  testing_support::ScratchDir d("sq");
  std::string cmd = "sqlite3 -separator '|' '" + db.string() + "' \"" + sql + "\" > '" + (d / "o").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(d / "o");
  std::stringstream s;
  s << in.rdbuf();
  auto out = s.str();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A repository with a bare origin over file://, registered as a workspace.
struct WorktreeApp : dispatch_test::TestApp {
  // The runner's git sees no user or system configuration either.
  EnvOverride global{"GIT_CONFIG_GLOBAL", "/dev/null"};
  EnvOverride system{"GIT_CONFIG_NOSYSTEM", "1"};
  // Members are initialised in the order they are declared: the folder has to exist before it is
  // resolved, and `origin` and `repo` are built from the resolved path.
  ScratchDir dir{"worktrees"};
  // Git reports worktree paths with symbolic links resolved. The tests compare paths as text, so
  // they start from the resolved form too.
  fs::path root = fs::canonical(dir.path());
  fs::path origin = root / "origin.git";
  fs::path repo = root / "repo";
  std::shared_ptr<StageRecorder> recorder = std::make_shared<StageRecorder>();
  WorktreeApp() {
    auto db = db::Db::open_with_schema(root / "app.db");
    EXPECT_TRUE(db) << db.error();
    state.db = *db;
    // The emitter sends its events to the recorder, which the fixture keeps a pointer to for
    // reading them back.
    state.emitter = std::make_shared<event_sink::EventEmitter>(recorder);
    state.worktree_creations = std::make_shared<gw::CreationTable>();
    init_repo(repo);
    commit_file(repo, "a.txt", "a\n");
    run_git(root, {"init", "-q", "--bare", origin.string()});
    run_git(repo, {"remote", "add", "origin", "file://" + origin.string()});
    // After the push and the fetch the repository has refs/remotes/origin/main, the base that
    // several creations start from.
    run_git(repo, {"push", "-q", "origin", "main"});
    run_git(repo, {"fetch", "-q", "origin"});
    // Granting the common root admits the repository, the origin and the worktrees the tests
    // create beside them. A refusal by the path guard therefore needs a folder outside `root`.
    EXPECT_TRUE(state.db->grant_root(root.string()));
  }

  // Builds the named form of the arguments. `baseRef` and `prNumber` are left out when not given,
  // instead of being sent as null; the array form further down covers the nulls.
  json create_args(const std::string& branch, const fs::path& path, std::optional<std::string> base,
                   bool existing = false, std::optional<std::uint64_t> pr = std::nullopt) {
    json a = {{"repoPath", repo.string()}, {"parentWorkspaceId", "ws-parent"}, {"branch", branch},
              {"worktreePath", path.string()}, {"existingBranch", existing}};
    if (base) a["baseRef"] = *base;
    if (pr) a["prNumber"] = *pr;
    return a;
  }
  std::optional<dispatch_test::Answer> create(const json& args, const std::string& id = "c1") {
    // Cleared before each creation, so the recorded events belong to the latest call alone.
    recorder->clear();
    return call("git_worktree_create", {{"creationId", id}, {"args", args}});
  }
};

// ---------------------------------------------------------------- listing

TEST(WorktreeList, PorcelainTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The second text starts with a block that has no `worktree` line, which is skipped, so /m still
  // counts as the first and main one. It also has CRLF line ends. The third keeps
  // refs/remotes/origin/x in full, since only refs/heads/ is cut off, and separates `locked ` with
  // an empty reason from the bare `locked` above, which gives no lockReason at all.
  const std::vector<Case> cases = {
      {"", "[]"},
      {"junk\nHEAD x\n\nworktree /m\r\nHEAD abc\r\nbranch refs/heads/feature/x\r\n\r\n"
       "worktree /w\r\nHEAD def\r\ndetached\r\nlocked\r\nprunable gitdir file points to non-existent location\r\n",
       R"([{"path":"/m","branch":"feature/x","head":"abc","isMain":true,"locked":false,"prunable":false},)"
       R"({"path":"/w","branch":null,"head":"def","isMain":false,"locked":true,"prunable":true}])"},
      {"worktree /b\nbare\n\nworktree /l\nHEAD 1\nbranch refs/remotes/origin/x\nlocked \n\nworktree /r\nlocked why\n",
       R"([{"path":"/b","branch":null,"head":"","isMain":true,"locked":false,"prunable":false},)"
       R"({"path":"/l","branch":"refs/remotes/origin/x","head":"1","isMain":false,"locked":true,"lockReason":"","prunable":false},)"
       R"({"path":"/r","branch":null,"head":"","isMain":false,"locked":true,"lockReason":"why","prunable":false}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(gw::to_json(gw::parse_worktree_porcelain(c.text)).dump(), c.expected) << c.text;
}

TEST(WorktreeList, StderrSummaryCutsAtACharacterBoundary) {
  // Blanks at the ends are removed before the length is measured: this text has 303 bytes, but the
  // 300 that remain fit and get no ellipsis.
  EXPECT_EQ(gw::stderr_summary("  " + std::string(300, 'a') + "\n"), std::string(300, 'a'));
  EXPECT_EQ(gw::stderr_summary(std::string(301, 'a')), std::string(300, 'a') + "\u2026");
  // "é" is two bytes, the second at byte 300: the cut falls before it.
  EXPECT_EQ(gw::stderr_summary(std::string(299, 'a') + "\xc3\xa9" + "b"), std::string(299, 'a') + "\u2026");
}

TEST(WorktreeList, RealRepositories) {
  WorktreeApp app;
  run_git(app.repo, {"worktree", "add", "-q", "-b", "one", (app.root / "one").string()});
  run_git(app.repo, {"worktree", "add", "-q", "--detach", (app.root / "det").string()});
  run_git(app.repo, {"worktree", "add", "-q", "-b", "lk", (app.root / "lk").string()});
  run_git(app.repo, {"worktree", "lock", "--reason", "on a stick", (app.root / "lk").string()});
  run_git(app.repo, {"worktree", "add", "-q", "-b", "gone", (app.root / "gone").string()});
  // Locked without a reason, unlike `lk`, so the listing must leave lockReason out.
  run_git(app.repo, {"worktree", "lock", (app.root / "one").string()});
  // The folder is deleted behind git's back. Its record in the repository remains, which is what
  // makes the entry prunable.
  fs::remove_all(app.root / "gone");
  auto list = app.call("git_worktree_list", {{"repoPath", app.repo.string()}});
  ASSERT_TRUE(list && list->reply) << error_of(list->reply);
  std::map<std::string, json> by_path;
  // Looked up by path, because only the place of the main worktree is relied on here.
  for (const auto& w : *list->reply) by_path[w["path"]] = w;
  // The repository itself plus one, det, lk and gone.
  ASSERT_EQ(by_path.size(), 5u) << list->reply->dump();
  EXPECT_EQ((*list->reply)[0]["path"], app.repo.string());  // the main worktree comes first
  auto at = [&](const std::string& name) { return by_path[(app.root / name).string()]; };
  EXPECT_EQ(at("repo")["isMain"], true);
  EXPECT_EQ(at("repo")["branch"], "main");
  EXPECT_EQ(at("one")["branch"], "one");
  EXPECT_EQ(at("one")["locked"], true);
  EXPECT_FALSE(at("one").contains("lockReason"));
  EXPECT_EQ(at("one")["isMain"], false);
  EXPECT_TRUE(at("det")["branch"].is_null());
  // A full SHA-1 in hexadecimal, not a shortened one.
  EXPECT_EQ(at("det")["head"].get<std::string>().size(), 40u);
  EXPECT_EQ(at("lk")["lockReason"], "on a stick");
  EXPECT_EQ(at("gone")["prunable"], true);
  EXPECT_EQ(at("det")["prunable"], false);

  // A bare main repository.
  run_git(app.origin, {"worktree", "add", "-q", (app.root / "fromBare").string(), "main"});
  // A bare repository has nothing checked out, so its entry carries neither a commit nor a branch,
  // yet it is still the main one. The second entry is the worktree just added.
  auto bare = gw::list_worktrees(app.origin.string());
  ASSERT_TRUE(bare) << bare.error();
  ASSERT_EQ(bare->size(), 2u);
  EXPECT_EQ((*bare)[0].head, "");
  EXPECT_FALSE((*bare)[0].branch);
  EXPECT_TRUE((*bare)[0].is_main);

  OutsideDir outside;
  // With the folder granted the path guard lets it through, and the answer shows what the listing
  // itself says about a folder without a repository.
  EXPECT_TRUE(app.state.db->grant_root(outside.path().string()));
  EXPECT_EQ(error_of(app.call("git_worktree_list", {{"repoPath", outside.path().string()}})->reply), "NOT_A_REPO");
}

// ---------------------------------------------------------------- runner

// A sleep duration no other process uses: another run of these tests at the
// same moment has its own.
std::string own_marker(int n) { return "4242." + std::to_string(::getpid()) + std::to_string(n); }

// Looks through /proc for a running process that has `marker` as one whole argument. The tests use
// it both to learn that a hook has started and to prove that nothing of it is left.
bool process_with_arg_alive(const std::string& marker) {
  DIR* d = opendir("/proc");
  bool found = false;
  while (auto* e = readdir(d)) {
    std::string pid = e->d_name;
    // Only entries made up entirely of digits are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end while its files are read: read_file gives what it got.
    std::string cmd = testing_support::read_file("/proc/" + pid + "/cmdline");
    std::string stat = testing_support::read_file("/proc/" + pid + "/stat");
    // The program name stands in parentheses and may itself contain a `)`, so the last one is
    // searched for. The state letter follows after a blank: in "12 (sleep) Z 1" the parenthesis is
    // at 9 and the Z at 11.
    auto paren = stat.rfind(')');
    // A zombie has already ended and only waits to be collected by its parent, so it does not
    // count as alive.
    bool zombie = paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
    // The whole argument, between the nulls that end each one.
    if (!zombie && cmd.find(std::string(1, '\0') + marker + '\0') != std::string::npos) found = true;
  }
  closedir(d);
  return found;
}

// Installs a shell script as a hook of the repository. The permissions matter: git passes over a
// hook that is not executable.
void write_hook(const fs::path& repo, const std::string& name, const std::string& body) {
  auto hook = repo / ".git" / "hooks" / name;
  write(hook, "#!/bin/sh\n" + body + "\n");
  fs::permissions(hook, fs::perms::owner_all);
}

TEST(WorktreeRunner, CancelKillsTheWholeTree) {
  WorktreeApp app;
  // The marker doubles as the sleep's duration, over an hour, so the sleep cannot end by itself
  // while the test runs.
  const std::string marker = own_marker(7);
  // `worktree add` runs this hook after the checkout, so git waits for a shell that waits for the
  // sleep. The cancel thus meets a process below git and not just git itself.
  write_hook(app.repo, "post-checkout", "sleep " + marker);
  gw::CreationCancelToken token;
  std::atomic<bool> done{false};
  // Cancels only once the hook's sleep is running, so that there is a tree to kill. It waits at
  // most 1000 times 10 ms, about 10 s, and `done` ends the wait early if the run finishes without
  // ever starting the sleep.
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && !process_with_arg_alive(marker) && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The flag is set before the wake-up, so a runner that wakes finds it already true.
    token.canceled = true;
    token.notify_waiters();
  });
  auto run = gw::run_git(app.repo.string(), {"worktree", "add", "-b", "hooked", (app.root / "hooked").string()},
                         &token);
  done = true;
  canceller.join();
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->canceled);
  EXPECT_NE(run->status, 0u);
  // Killing git alone would leave the sleep running, and this is where it would show.
  EXPECT_FALSE(process_with_arg_alive(marker));

  // A wake-up before the run waits is not seen: the run completes.
  gw::CreationCancelToken early;
  early.notify_waiters();
  auto plain = gw::run_git(app.repo.string(), {"rev-parse", "HEAD"}, &early);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->canceled);
  EXPECT_EQ(plain->status, 0u);
}

TEST(WorktreeRunner, GitMissingFromPath) {
  WorktreeApp app;
  ScratchDir empty("nopath");
  // Declared after the application, whose constructor needs git on the PATH. Being the later
  // object it is also destroyed first, which lifts the override before the rest is torn down.
  EnvOverride path("PATH", empty.path().string());
  auto run = gw::run_git(app.repo.string(), {"status"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "spawn git: No such file or directory (os error 2)");
  auto list = app.call("git_worktree_list", {{"repoPath", app.repo.string()}});
  // The listing and the creation are checked for the prefix only; the full text is pinned down
  // above.
  EXPECT_EQ(error_of(list->reply).rfind("spawn git: ", 0), 0u);
  auto created = app.create(app.create_args("nogit", app.root / "nogit", "main"));
  EXPECT_EQ(error_of(created->reply).rfind("spawn git: ", 0), 0u);
  // A git that cannot be started has no error kind of its own; the creation still ends with an
  // event that carries one.
  EXPECT_EQ(json::parse(app.recorder->payloads().back())["errorKind"], "unknown");
}

// ---------------------------------------------------------------- creation

TEST(WorktreeCreate, NewBranchFromTheRemoteAndTheWorkspaceRow) {
  WorktreeApp app;
  auto wt = app.root / "feat";
  // The id is given with blanks around it, and the events below carry it as "c1".
  auto r = app.create(app.create_args("feat", wt, "origin/main"), "  c1  ");
  ASSERT_TRUE(r && r->reply) << error_of(r->reply);
  EXPECT_TRUE(r->reply->is_null());
  auto p = app.recorder->payloads();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0], R"({"creationId":"c1","stage":"validate"})");
  // The base names a remote, so it is fetched first and the message says what is fetched. A local
  // base such as `main` has no such stage.
  EXPECT_EQ(p[1], R"({"creationId":"c1","stage":"fetch","message":"origin/main"})");
  EXPECT_EQ(p[2], R"({"creationId":"c1","stage":"add","message":"feat"})");
  EXPECT_EQ(p[3], R"({"creationId":"c1","stage":"register"})");
  EXPECT_EQ(p[4], R"({"creationId":"c1","stage":"done"})");
  EXPECT_TRUE(fs::exists(wt / "a.txt"));
  // The parent is the id passed in the arguments, and the meta text holds only the fields that
  // were given.
  EXPECT_EQ(worktree_db_rows(app.root / "app.db", "SELECT kind, parent_id, meta FROM workspaces WHERE path='" + wt.string() + "'"),
            R"(worktree|ws-parent|{"worktree":{"branch":"feat","baseRef":"origin/main"}})");
  // Nothing in the fixture sets this value, so it comes from the creation.
  EXPECT_EQ(run_git(app.repo, {"config", "--get", "push.autoSetupRemote"}), "true\n");
  // No upstream: "--no-track".
  EXPECT_NE(git_cli(app.repo, {"rev-parse", "--abbrev-ref", "feat@{upstream}"}).code, 0);
}

TEST(WorktreeCreate, ExistingBranchAsANineElementArrayAndReuse) {
  WorktreeApp app;
  // A value that is already there must survive the creation, even when it is false; the last check
  // on it below would otherwise read true.
  run_git(app.repo, {"config", "push.autoSetupRemote", "false"});
  run_git(app.repo, {"branch", "old"});
  auto wt = app.root / "old";
  // The arguments by position, counted from 0: the branch is at 2, the worktree path at 3, the
  // title at 6 and the existing-branch flag at 8. The nulls hold the places of values that are not
  // given, and the stored meta text leaves them out.
  json array = {app.repo.string(), "p", "old", wt.string(), nullptr, nullptr, "t", nullptr, true};
  auto r = app.create(array);
  ASSERT_TRUE(r && r->reply) << error_of(r->reply);
  // With neither a remote base nor a pull request there is nothing to fetch.
  EXPECT_EQ(app.recorder->stages(), (std::vector<std::string>{"validate", "add", "register", "done"}));
  EXPECT_EQ(run_git(app.repo, {"config", "--get", "push.autoSetupRemote"}), "false\n");
  EXPECT_EQ(worktree_db_rows(app.root / "app.db", "SELECT meta FROM workspaces WHERE path='" + wt.string() + "'"),
            R"({"worktree":{"branch":"old","prTitle":"t"}})");

  // The same folder with the same branch is reused, but a branch in use is refused.
  r = app.create(app.create_args("old", wt, std::nullopt, true));
  EXPECT_EQ(error_of(r->reply), "branch old is already checked out in another worktree");
  // Asking for a new branch of that name fails on the branch itself, although the folder, here
  // written with a trailing slash, is a worktree on it.
  r = app.create(app.create_args("old", wt.string() + "/", "main", false));
  EXPECT_EQ(error_of(r->reply), "branch old already exists");
  // Reuse: a worktree whose branch is not born yet is listed on that branch
  // while no local branch of the name exists.
  auto unborn = app.root / "unborn";
  run_git(app.repo, {"worktree", "add", "-q", "--detach", unborn.string()});
  // An orphan checkout points HEAD at `fresh` without creating the branch, which only comes into
  // being with its first commit.
  run_git(unborn, {"checkout", "-q", "--orphan", "fresh"});
  r = app.create(app.create_args("fresh", unborn, "main"));
  ASSERT_TRUE(r && r->reply) << error_of(r->reply);
  // No `add`: the folder is already the wanted worktree, so it is only registered.
  EXPECT_EQ(app.recorder->stages(), (std::vector<std::string>{"validate", "register", "done"}));

  // The array is both too short and wrongly typed; the first element is what gets reported.
  auto bad = app.call("git_worktree_create", {{"creationId", "x"}, {"args", json::array({1, 2})}});
  EXPECT_EQ(error_of(bad->reply),
            "invalid args `args` for command `git_worktree_create`: invalid type: integer `1`, expected a string");
}

TEST(WorktreeCreate, PullRequests) {
  WorktreeApp app;
  // Pull request 7 lives on the origin as refs/pull/7/head, one commit ahead.
  auto clone = app.root / "contrib";
  run_git(app.root, {"clone", "-q", "file://" + app.origin.string(), clone.string()});
  // This commit exists only in the clone, so the repository under test can get it from the origin
  // alone.
  commit_file(clone, "pr.txt", "pr\n");
  auto head = run_git(clone, {"rev-parse", "HEAD"});
  // Removes the line end, because `head` is compared below with one added back.
  head.pop_back();
  // refs/pull/ lies outside the branches a plain fetch brings along, so the creation has to ask
  // for this reference by name.
  run_git(clone, {"push", "-q", "origin", "HEAD:refs/pull/7/head"});

  // No base is given: the pull request's head takes its place, and a missing base is not an error
  // here.
  auto r = app.create(app.create_args("pr7", app.root / "pr7", std::nullopt, false, 7));
  ASSERT_TRUE(r && r->reply) << error_of(r->reply);
  auto p = app.recorder->payloads();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[1], R"({"creationId":"c1","stage":"fetch","message":"pull/7/head"})");
  EXPECT_EQ(run_git(app.root / "pr7", {"rev-parse", "HEAD"}), head + "\n");
  EXPECT_EQ(worktree_db_rows(app.root / "app.db", "SELECT meta FROM workspaces WHERE path='" + (app.root / "pr7").string() + "'"),
            R"({"worktree":{"branch":"pr7","prNumber":7}})");

  // Into an existing branch: it moves to the pull request's head.
  run_git(app.repo, {"branch", "mine"});
  // `mine` starts at the commit of main, so finding it at the pull request's head proves that the
  // branch itself was moved.
  r = app.create(app.create_args("mine", app.root / "mine", std::nullopt, true, 7));
  ASSERT_TRUE(r && r->reply) << error_of(r->reply);
  EXPECT_EQ(app.recorder->stages(), (std::vector<std::string>{"validate", "fetch", "add", "register", "done"}));
  EXPECT_EQ(run_git(app.repo, {"rev-parse", "mine"}), head + "\n");

  // The origin answers but has no refs/pull/8/head, which is told apart from the next case, where
  // the origin itself cannot be reached.
  r = app.create(app.create_args("pr8", app.root / "pr8", std::nullopt, false, 8));
  EXPECT_EQ(json::parse(app.recorder->payloads().back())["errorKind"], "pr_not_found") << error_of(r->reply);
  run_git(app.repo, {"remote", "set-url", "origin", "file://" + (app.root / "nowhere").string()});
  // Pull request 7 was found a moment ago, so the different error kind is due to the changed
  // origin address.
  r = app.create(app.create_args("pr9", app.root / "pr9", std::nullopt, false, 7));
  EXPECT_EQ(json::parse(app.recorder->payloads().back())["errorKind"], "fetch_failed") << error_of(r->reply);
}

TEST(WorktreeCreate, FailuresInTheirOrder) {
  WorktreeApp app;
  run_git(app.repo, {"branch", "taken"});
  fs::create_directories(app.root / "plain");
  run_git(app.repo, {"worktree", "add", "-q", "-b", "other", (app.root / "otherwt").string()});
  // A file that must not appear: two of the bases below would create it if git took them as an
  // option naming a program to run.
  const auto M = app.root / "M";
  struct Case {
    json args;
    std::string kind;
    std::string message;
    std::vector<std::string> stages;
  };
  // The cases also fix which check speaks first. `taken` without a base reports the existing
  // branch and not the missing base, and a base of blanks counts as missing. `main` counts as
  // checked out because the main working tree is on it.
  std::vector<Case> cases = {
      {app.create_args("bad..name", app.root / "x", "main"), "invalid_branch", "invalid branch name: bad..name", {}},
      {app.create_args("nobranch", app.root / "x", std::nullopt, true), "branch_not_found",
       "branch nobranch does not exist", {}},
      {app.create_args("taken", app.root / "x", std::nullopt), "branch_exists", "branch taken already exists", {}},
      {app.create_args("fresh", app.root / "x", std::nullopt), "invalid_args", "base_ref is required for a new branch", {}},
      {app.create_args("fresh", app.root / "x", "   "), "invalid_args", "base_ref is required for a new branch", {}},
      {app.create_args("fresh", app.root / "plain", "main"), "dir_exists", (app.root / "plain").string() + " already exists", {}},
      {app.create_args("fresh", app.root / "otherwt", "main"), "dir_exists",
       (app.root / "otherwt").string() + " already exists", {}},
      {app.create_args("main", app.root / "x", std::nullopt, true), "branch_checked_out",
       "branch main is already checked out in another worktree", {}},
      {app.create_args("fresh", app.root / "x", "nosuchref"), "base_not_found", "base ref nosuchref does not resolve", {}},
      {app.create_args("fresh", app.root / "x", "origin/--upload-pack=touch " + M.string()), "base_not_found",
       "base ref origin/--upload-pack=touch " + M.string() + " does not resolve", {}},
      {app.create_args("fresh", app.root / "x", "--upload-pack=touch " + M.string()), "base_not_found",
       "base ref --upload-pack=touch " + M.string() + " does not resolve", {}},
  };
  for (const auto& c : cases) {
    auto r = app.create(c.args);
    EXPECT_EQ(error_of(r->reply), c.message) << c.args.dump();
    auto p = app.recorder->payloads();
    // At least the opening and the closing event, so that front and back are two different ones.
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(json::parse(p.front())["stage"], "validate");
    auto last = json::parse(p.back());
    EXPECT_EQ(last["stage"], "failed");
    EXPECT_EQ(last["errorKind"], c.kind) << c.args.dump();
    EXPECT_EQ(last["error"], c.message);
    // The target folder is shared by most cases, so one that left it behind would also disturb
    // those after it.
    EXPECT_FALSE(fs::exists(app.root / "x"));
  }
  // Had git run the text after `--upload-pack=`, `touch` would have created M.
  EXPECT_FALSE(fs::exists(M));
  EXPECT_FALSE(fs::exists(app.repo / ("touch " + M.string())));

  // Blank id: an error before any event.
  auto r = app.create(app.create_args("fresh", app.root / "x", "main"), "   ");
  EXPECT_EQ(error_of(r->reply), "empty creation_id");
  // Without a usable id there would be nothing to label an event with, so only the reply carries
  // the error.
  EXPECT_TRUE(app.recorder->payloads().empty());

  // A branch in use that the listing does not show (its worktree is detached
  // in the middle of a rebase) is refused by git at the add.
  run_git(app.repo, {"worktree", "add", "-q", "-b", "rb", (app.root / "rbwt").string()});
  commit_file(app.root / "rbwt", "r.txt", "r\n");
  // The editor command rewrites the one `pick` line to `edit`, so the rebase stops at that commit.
  // HEAD is then detached, while git still regards `rb` as in use by this worktree.
  run_git(app.root / "rbwt", {"-c", "sequence.editor=sed -i s/^pick/edit/", "rebase", "-q", "-i", "HEAD~1"});
  r = app.create(app.create_args("rb", app.root / "rb2", std::nullopt, true));
  // The stage list shows how far it got: the creation's own checks let the branch pass and `add`
  // had begun.
  EXPECT_EQ(app.recorder->stages(), (std::vector<std::string>{"validate", "add", "failed"})) << error_of(r->reply);
  EXPECT_EQ(json::parse(app.recorder->payloads().back())["errorKind"], "branch_checked_out");
  EXPECT_FALSE(fs::exists(app.root / "rb2"));

  // A registration the database refuses: the worktree stays.
  auto readonly = app.root / "app.db";
  // The trigger makes inserts into `workspaces` fail while the rest of the database keeps working,
  // so the creation gets as far as the registration before it fails.
  ASSERT_EQ(std::system(("sqlite3 '" + readonly.string() +
                         "' \"CREATE TRIGGER no_ws BEFORE INSERT ON workspaces BEGIN SELECT RAISE(ABORT, 'refused'); END;\"")
                            .c_str()),
            0);
  r = app.create(app.create_args("reg", app.root / "reg", "main"));
  EXPECT_EQ(json::parse(app.recorder->payloads().back())["errorKind"], "register_failed") << error_of(r->reply);
  // The finished checkout is not undone for the sake of a missing row.
  EXPECT_TRUE(fs::exists(app.root / "reg" / "a.txt"));
}

TEST(WorktreeCreate, SparseRulesExcludingEverything) {
  WorktreeApp app;
  run_git(app.repo, {"config", "core.sparseCheckout", "true"});
  // The only rule names a folder the repository does not have, so no file at all would be checked
  // out.
  write(app.repo / ".git" / "info" / "sparse-checkout", "/nothing-matches/\n");
  auto wt = app.root / "sparse";
  auto r = app.create(app.create_args("sp", wt, "main"));
  EXPECT_EQ(json::parse(app.recorder->payloads().back())["errorKind"], "sparse_checkout_empty") << error_of(r->reply);
  EXPECT_FALSE(fs::exists(wt));
  // The failed attempt leaves neither a folder nor an entry in git's list; only the main worktree
  // remains.
  EXPECT_EQ(gw::list_worktrees(app.repo.string())->size(), 1u);
}

TEST(WorktreeCreate, CancelDuringTheAddAndAfterIt) {
  WorktreeApp app;
  const std::string marker = own_marker(8);
  // Holds the creation in its `add` stage until the sleep is killed.
  write_hook(app.repo, "post-checkout", "sleep " + marker);
  auto wt = app.root / "slow";
  // Waits until the hook is running and then cancels from a second thread, as the creation
  // occupies this one until it ends.
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && !process_with_arg_alive(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The creation runs under the trimmed id, but the cancel compares the id as given: with the
    // blanks it finds nothing and answers false.
    EXPECT_FALSE(app.call("git_worktree_create_cancel", {{"creationId", " slow "}})->reply->get<bool>());
    EXPECT_TRUE(app.call("git_worktree_create_cancel", {{"creationId", "slow"}})->reply->get<bool>());
  });
  auto r = app.create(app.create_args("slow", wt, "main"), " slow ");
  canceller.join();
  // A cancelled creation is not an error: the reply is null as after a success, and only the last
  // event tells the two apart.
  ASSERT_TRUE(r && r->reply) << error_of(r->reply);
  EXPECT_TRUE(r->reply->is_null());
  EXPECT_EQ(app.recorder->stages(), (std::vector<std::string>{"validate", "add", "canceled"}));
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(gw::list_worktrees(app.repo.string())->size(), 1u);
  // The creation has ended, so its id is no longer known.
  EXPECT_FALSE(app.call("git_worktree_create_cancel", {{"creationId", "slow"}})->reply->get<bool>());

  // Without the sleeping hook the next `add` runs to its end, which leaves the moment after it to
  // be tested.
  fs::remove(app.repo / ".git" / "hooks" / "post-checkout");
  auto late = app.root / "late";
  // The callback runs between the finished `add` and the registration, so the cancel arrives at
  // exactly that point without any timing.
  gw::testing::set_before_register_hook([&] { (void)app.call("git_worktree_create_cancel", {{"creationId", "late"}}); });
  r = app.create(app.create_args("late", late, "main"), "late");
  // The callback refers to `app` and is kept outside this test, so it must be gone before `app`
  // is.
  gw::testing::set_before_register_hook({});
  ASSERT_TRUE(r && r->reply) << error_of(r->reply);
  EXPECT_EQ(app.recorder->stages(), (std::vector<std::string>{"validate", "add", "canceled"}));
  // A cancel this late leaves the complete worktree in place but writes no workspace row, unlike
  // the cancel during `add` above, which removes the folder.
  EXPECT_TRUE(fs::exists(late / "a.txt"));
  EXPECT_EQ(worktree_db_rows(app.root / "app.db", "SELECT count(*) FROM workspaces WHERE path='" + late.string() + "'"), "0");
}

// ---------------------------------------------------------------- removal

TEST(WorktreeRemove, CleanDirtyOrphanAndRefusals) {
  WorktreeApp app;
  // The branch and the folder share one name, so the checks below can refer to both by it.
  auto add = [&](const std::string& b) {
    run_git(app.repo, {"worktree", "add", "-q", "-b", b, (app.root / b).string()});
    return app.root / b;
  };
  // `branch` is a json value so that a case can pass null as well as a string.
  auto remove = [&](const fs::path& wt, json branch, bool del) {
    return app.call("git_worktree_remove",
                    {{"repoPath", app.repo.string()}, {"worktreePath", wt.string()}, {"branch", branch}, {"deleteBranch", del}});
  };
  auto clean = add("clean");
  auto r = remove(clean, nullptr, false);
  ASSERT_TRUE(r && r->reply) << error_of(r->reply);
  EXPECT_EQ(r->reply->dump(), R"({"orphanDirectory":false,"branchDeleted":false})");
  EXPECT_FALSE(fs::exists(clean));

  auto dirty = add("dirty");
  // With an untracked file inside, a plain `git worktree remove` refuses. The command is expected
  // to remove the worktree all the same, and the file with it.
  write(dirty / "new.txt", "x");
  r = remove(dirty, "dirty", true);
  EXPECT_EQ(r->reply->dump(), R"({"orphanDirectory":false,"branchDeleted":true})");  // merged: -d
  EXPECT_NE(git_cli(app.repo, {"rev-parse", "--verify", "refs/heads/dirty"}).code, 0);

  auto ahead = add("ahead");
  // This commit is on no other branch, so `git branch -d` would refuse to delete `ahead`.
  commit_file(ahead, "b.txt", "b\n");
  r = remove(ahead, "ahead", true);  // unmerged: -D
  EXPECT_EQ(r->reply->dump(), R"({"orphanDirectory":false,"branchDeleted":true})");

  auto orphan = add("orphan");
  // Removes git's record of the worktree and leaves the folder, whose .git file now points
  // nowhere. The reply reports this as an orphan directory, and the folder is deleted too.
  fs::remove_all(app.repo / ".git" / "worktrees" / "orphan");
  r = remove(orphan, nullptr, true);
  ASSERT_TRUE(r && r->reply) << error_of(r->reply);
  EXPECT_EQ(r->reply->dump(), R"({"orphanDirectory":true,"branchDeleted":false})");
  EXPECT_FALSE(fs::exists(orphan));

  int n = 0;
  // Deletion is asked for but no branch is named. That is not an error; the worktree goes and no
  // branch is deleted.
  for (json blank : {json(nullptr), json(""), json("  ")}) {
    auto b = add("blank" + std::to_string(n++));
    r = remove(b, blank, true);
    EXPECT_EQ(r->reply->dump(), R"({"orphanDirectory":false,"branchDeleted":false})");
  }

  // Git allows a branch in one worktree at a time, so the first one is detached before the second
  // can check out `keep`. When the first is then removed, the branch is still in use and stays,
  // with the reason in the reply.
  auto elsewhere = add("keep");
  run_git(elsewhere, {"checkout", "-q", "--detach"});
  add("keepwt");
  run_git(app.root / "keepwt", {"checkout", "-q", "keep"});
  r = remove(elsewhere, "keep", true);
  EXPECT_EQ(r->reply->dump(), R"({"orphanDirectory":false,"branchDeleted":false,"branchKeptReason":"checked_out_elsewhere"})");

  // Refused and intact: a plain folder git does not know, the main working tree.
  fs::create_directories(app.root / "plain");
  write(app.root / "plain" / "f", "keep");
  // A folder that is merely unknown to git must not be mistaken for an orphan as above: it has no
  // .git file pointing into this repository.
  r = remove(app.root / "plain", nullptr, false);
  EXPECT_FALSE(r->reply);
  EXPECT_TRUE(fs::exists(app.root / "plain" / "f"));
  r = remove(app.repo, nullptr, false);
  EXPECT_FALSE(r->reply);
  EXPECT_TRUE(fs::exists(app.repo / "a.txt"));
  r = remove(app.root / "missing", nullptr, false);
  EXPECT_NE(error_of(r->reply).find("is not a working tree"), std::string::npos) << error_of(r->reply);
}

TEST(WorktreeMerged, DirectionOfTheTest) {
  WorktreeApp app;
  // Returns either the answer or the error as text, so both kinds can be compared in the same way.
  auto merged = [&](const std::string& branch, const std::string& base) {
    auto r = app.call("git_branch_merged", {{"repoPath", app.repo.string()}, {"branch", branch}, {"base", base}});
    return r->reply ? r->reply->dump() : error_of(r->reply);
  };
  run_git(app.repo, {"branch", "same"});
  // Two branches at the same commit count as merged.
  EXPECT_EQ(merged("same", "main"), "true");
  run_git(app.repo, {"checkout", "-q", "-b", "ahead"});
  commit_file(app.repo, "b.txt", "b\n");
  run_git(app.repo, {"checkout", "-q", "main"});
  EXPECT_EQ(merged("ahead", "main"), "false");
  run_git(app.repo, {"checkout", "-q", "-b", "integrated"});
  commit_file(app.repo, "c.txt", "c\n");
  run_git(app.repo, {"merge", "-q", "--no-ff", "-m", "merge", "ahead"});
  // The merge commit made `ahead` part of `integrated`. The reverse question below is false,
  // because `integrated` also holds c.txt and the merge commit itself.
  EXPECT_EQ(merged("ahead", "integrated"), "true");
  EXPECT_EQ(merged("integrated", "ahead"), "false");  // diverged the other way round
  run_git(app.repo, {"checkout", "-q", "main"});
  commit_file(app.repo, "d.txt", "d\n");
  EXPECT_EQ(merged("ahead", "main"), "false");  // diverged
  // The commit with d.txt was not pushed, so main is one ahead of its remote counterpart. The call
  // also shows that a remote-tracking name is accepted as the base.
  EXPECT_EQ(merged("main", "origin/main"), "false");
  run_git(app.repo, {"branch", "-D", "same"});
  // The same name is refused as the branch, which has to be a local one. The two prefixes tell
  // which of the arguments failed to resolve.
  EXPECT_EQ(merged("origin/main", "main").rfind("branch origin/main: ", 0), 0u);
  EXPECT_EQ(merged("main", "nope").rfind("base nope: ", 0), 0u);
}

// ---------------------------------------------------------------- pull requests

TEST(PullRequests, InputsAndRemotes) {
  // The number is read from a plain form, optionally with `#`, or from the first /pull/ part of an
  // address. Zero is refused in both forms. The largest 64-bit value, 18446744073709551615, still
  // passes, while one more overflows and gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> inputs = {
      {"123", 123}, {"#123", 123}, {" 123 ", 123}, {"+123", 123}, {"0", std::nullopt}, {"#0", std::nullopt},
      {"https://github.com/o/n/pull/45", 45}, {"https://github.com/o/n/pull/45/files", 45},
      {"https://x/pull/1/pull/2", 1}, {"/pull/x", std::nullopt}, {"o/n#123", std::nullopt},
      {"18446744073709551616", std::nullopt}, {"18446744073709551615", 18446744073709551615ull},
      {"https://github.com/o/n/pull/0", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}};
  for (const auto& [in, want] : inputs) EXPECT_EQ(gw::parse_pr_input(in), want) << in;

  // Exactly an owner and a name have to follow the host: an extra part, an empty owner or a
  // missing name gives nothing. The host is compared with its case, and repeated `.git` endings
  // are all removed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> remotes = {
      {"git@github.com:o/n.git", "o/n"}, {"git@github.com:o/n", "o/n"}, {"https://github.com/o/n.git", "o/n"},
      {"https://github.com/o/n/", "o/n"}, {"http://github.com/o/n.git/", "o/n"}, {"ssh://git@github.com/o/n.git", "o/n"},
      {"ssh://git@github.com/o/n", "o/n"}, {"https://github.com/o/n.git.git", "o/n"},
      {"https://github.com/o/n/x", std::nullopt}, {"https://gitlab.com/o/n", std::nullopt},
      {"https://GitHub.com/o/n", std::nullopt}, {"/srv/repos/n.git", std::nullopt}, {"https://github.com//n", std::nullopt},
      {"https://github.com/o", std::nullopt}};
  for (const auto& [url, want] : remotes) EXPECT_EQ(gw::github_repo_from_remote(url), want) << url;
}

TEST(PullRequests, LookupWithAScriptedGh) {
  WorktreeApp app;
  ScratchDir bin("ghbin");
  auto gh = bin / "gh";
  // Replaces the fake `gh`; the folder stays first on the PATH, so the next lookup runs the new
  // script.
  auto script = [&](const std::string& body) {
    write(gh, "#!/bin/sh\n" + body + "\n");
    fs::permissions(gh, fs::perms::owner_all);
  };
  // The scripted folder goes in front and the rest of the PATH stays, because the scripts still
  // need programs such as `sleep`.
  EnvOverride path("PATH", bin.path().string() + ":" + std::string(std::getenv("PATH")));
  run_git(app.repo, {"remote", "set-url", "origin", "git@github.com:owner/name.git"});
  run_git(app.repo, {"branch", "pr-branch"});
  write(app.root / "afile", "x");
  // By default the branch exists and the folder does not, so a plain call reports a branch
  // conflict and no folder conflict. The table below uses the opposite pair.
  auto resolve = [&](const std::string& input, const std::string& branch = "pr-branch",
                     const fs::path& wt = fs::path("/nonexistent/wt")) {
    auto r = app.call("git_resolve_pr", {{"repoPath", app.repo.string()}, {"input", input},
                                         {"suggestedBranch", branch}, {"worktreePath", wt.string()}});
    return r->reply ? r->reply->dump() : error_of(r->reply);
  };
  // The script saves its arguments for the check further down. Its answer has more fields than are
  // wanted, and `id` and `url` do not reach the result.
  script(R"(echo "$@" > )" + (bin / "args").string() +
         R"(; echo '{"title":"Fix it","author":{"login":"alice","id":3},"additions":5,"deletions":2,"state":"OPEN","url":"u"}')");
  EXPECT_EQ(resolve("#12"),
            R"({"number":12,"repo":"owner/name","degraded":false,"title":"Fix it","author":"alice","additions":5,)"
            R"("deletions":2,"state":"OPEN","branchConflict":true,"dirConflict":false})");
  std::ifstream args(bin / "args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "pr view 12 --repo owner/name --json title,author,additions,deletions,state");

  // What remains when `gh` gives nothing usable: the number, the repository and the two local
  // checks. `origin/main` is no branch conflict, since only local branches count, and a plain file
  // in the place of the folder is a conflict too.
  const std::string degraded = R"({"number":12,"repo":"owner/name","degraded":true,"branchConflict":false,"dirConflict":true})";
  struct Case {
    std::string body;
    std::string expected;
  };
  // A null or absent field is simply left out and the lookup still counts as complete. A failing
  // exit status degrades it even when the output is valid JSON, and so do a field of the wrong
  // type and a repeated key, also inside `author`.
  const std::vector<Case> cases = {
      {R"(echo '{"title":"T","author":null}')",
       R"({"number":12,"repo":"owner/name","degraded":false,"title":"T","branchConflict":false,"dirConflict":true})"},
      {R"(echo '{"state":"MERGED"}')",
       R"({"number":12,"repo":"owner/name","degraded":false,"state":"MERGED","branchConflict":false,"dirConflict":true})"},
      {"echo '{}'; exit 1", degraded},
      {"echo 'not json'", degraded},
      {R"(echo '{"title":"a","title":"b"}')", degraded},
      {R"(echo '{"additions":"five"}')", degraded},
      {R"(echo '{"author":{"login":"a","login":"b"}}')", degraded},
  };
  for (const auto& c : cases) {
    script(c.body);
    EXPECT_EQ(resolve("12", "origin/main", app.root / "afile"), c.expected) << c.body;
  }
  // An existing folder conflicts just as the plain file did.
  EXPECT_EQ(resolve("12", "nope", app.root).find(R"("dirConflict":true)") != std::string::npos, true);

  // Slower than 3 s: degraded, and the fake is killed with its tree.
  const std::string marker = own_marker(9);
  // The marker makes this sleep last over an hour, so only the lookup's own time limit can end it.
  script("sleep " + marker);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve("12", "origin/main", app.root / "afile"), degraded);
  // The bound leaves room above the 3 s for a slow machine but is far below the length of the
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_FALSE(process_with_arg_alive(marker));

  fs::remove(gh);
  {
    // Now `gh` is nowhere to be found. Git is not on this PATH either, and yet the repository name
    // and the conflict flags are filled in as before.
    EnvOverride only("PATH", bin.path().string());
    EXPECT_EQ(resolve("12", "origin/main", app.root / "afile"), degraded);
  }

  EXPECT_EQ(resolve("o/n#1"), "invalid_pr_input");
  run_git(app.repo, {"remote", "set-url", "origin", "https://example.com/o/n.git"});
  EXPECT_EQ(resolve("1"), "not_github");
  run_git(app.repo, {"remote", "remove", "origin"});
  EXPECT_EQ(resolve("1"), "no_origin");
  OutsideDir outside;
  // This folder is not granted, but the unreadable input is reported first: the input is parsed
  // before the path is checked.
  auto r = app.call("git_resolve_pr", {{"repoPath", outside.path().string()}, {"input", "x"},
                                       {"suggestedBranch", "b"}, {"worktreePath", "/w"}});
  EXPECT_EQ(error_of(r->reply), "invalid_pr_input");
}

// ---------------------------------------------------------------- guard

TEST(WorktreeGuard, AllRefuseAFolderOutsideTheWorkspaces) {
  // The application grants only its own root, so the second folder is refused although it holds a
  // real repository with a commit.
  WorktreeApp app;
  ScratchDir other("wt-outside");
  init_repo(other.path());
  commit_file(other.path(), "f", "f");
  const std::string o = other.path().string();
  const std::string refused = "path is outside the registered workspaces: " + o;
  EXPECT_EQ(error_of(app.call("git_worktree_list", {{"repoPath", o}})->reply), refused);
  EXPECT_EQ(error_of(app.call("git_worktree_remove", {{"repoPath", o}, {"worktreePath", o + "/x"}, {"deleteBranch", false}})->reply),
            refused);
  EXPECT_EQ(error_of(app.call("git_branch_merged", {{"repoPath", o}, {"branch", "main"}, {"base", "main"}})->reply), refused);
  // The input is a valid number here, so the lookup gets as far as the path check.
  EXPECT_EQ(error_of(app.call("git_resolve_pr", {{"repoPath", o}, {"input", "1"}, {"suggestedBranch", "b"}, {"worktreePath", "/w"}})->reply),
            refused);
  // The target folder lies inside the granted root; only the repository path is wrong.
  auto args = app.create_args("g", app.root / "g", "main");
  args["repoPath"] = o;
  auto r = app.create(args);
  EXPECT_EQ(error_of(r->reply), refused);
  // A creation also reports the refusal as an event. Its kind is the general "not_a_repo", while
  // the reply carries the guard's own text.
  EXPECT_EQ(json::parse(app.recorder->payloads().back())["errorKind"], "not_a_repo");
}

}  // namespace

// ---------------------------------------------------------------- no prompt

namespace {

// Runs inside a re-executed copy of this test program that holds a
// pseudo-terminal as its controlling terminal: a base fetch from an HTTP
// origin that asks for a password must fail at once instead of prompting on
// that terminal, and the creation goes on with the local remote-tracking branch.
TEST(WorktreePrompt, FetchAskingForAPasswordDoesNotPrompt) {
  // The test has two halves. Without the variable it is the parent, which starts the copy and
  // waits for it; with it the process is that copy and continues below the block.
  if (!std::getenv("ORVANE_WORKTREE_PTY_CHILD")) {
    // O_NOCTTY keeps the terminal from becoming the parent's own.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string slave = ::ptsname(master);
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=WorktreePrompt.FetchAskingForAPasswordDoesNotPrompt";
    // Everything the child needs is made before the fork: it only calls
    // async-signal-safe functions until the exec.
    std::vector<std::string> env_text;
    // The parent's environment is copied and extended by the variable that selects the second
    // half, so the copy sees the same PATH and settings. The pointers in `envp` refer to the
    // strings in `env_text`, which must not change after they are collected.
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.emplace_back("ORVANE_WORKTREE_PTY_CHILD=1");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setsid();
      // A session leader without a terminal gets the first one it opens, which is why setsid comes
      // before this and O_NOCTTY is not given.
      int fd = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
      // _exit ends the child without running the parent's exit handlers. The codes 90 and 91 tell
      // a failed open from a failed exec in the status printed below.
      if (fd < 0) ::_exit(90);
      ::dup2(fd, 0);
      ::execle(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr), envp.data());
      ::_exit(91);
    }
    // Drain the terminal so the child never blocks writing to it; a prompt
    // would wait for an answer that never comes, and the bound below ends it.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      char buf[4096];
      while (!stop) {
        pollfd p{master, POLLIN, 0};
        // The poll returns after 100 ms at the latest, so `stop` is noticed even when nothing is
        // written. Once the child has closed its end, the read fails and ends the loop.
        if (::poll(&p, 1, 100) > 0 && ::read(master, buf, sizeof buf) <= 0) break;
      }
    });
    int status = 0;
    bool ended = false;
    // At most 600 rounds of 100 ms, about 60 s. WNOHANG keeps the wait from blocking, so a child
    // stuck at a prompt can still be killed afterwards.
    for (int i = 0; i < 600 && !ended; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    // The reader has to be finished before `master` is closed, or it could go on using a
    // descriptor that no longer belongs to it.
    stop = true;
    reader.join();
    ::close(master);
    ASSERT_TRUE(ended) << "the creation hung on a prompt";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The parent is done here; what follows runs only in the copy.
    return;
  }
  // /dev/tty opens only for a process that has a controlling terminal. Without this check the test
  // could pass simply because there was nowhere to prompt.
  int tty = ::open("/dev/tty", O_RDWR);
  ASSERT_GE(tty, 0) << "no controlling terminal";
  ::close(tty);
  WorktreeApp app;
  auto srv = app.root / "srv";
  fs::create_directories(srv);
  // The server gets its own bare copy of the origin, in a folder apart from the other files.
  run_git(app.root, {"clone", "-q", "--bare", app.origin.string(), (srv / "r.git").string()});
  auto group = *platform::process::KillGroup::create();
  platform::process::SpawnOptions o;
  o.program = platform::process::find_program("python3").value_or("/usr/bin/python3");
  o.args = {std::string(ORVANE_TEST_SOURCE_DIR) + "/git/smart_http_server.py", srv.string(), "alice:secret",
            (app.root / "requests.log").string()};
  o.stdout_mode = platform::process::Stdio::Pipe;
  o.group = group;
  auto server = platform::process::spawn(o);
  ASSERT_TRUE(server) << server.error();
  std::string port;
  char c;
  while (::read(server->stdout_fd(), &c, 1) == 1 && c != '\n') port += c;
  // Only the address changes. refs/remotes/origin/main is still there from the fixture's fetch,
  // and that is what the creation can fall back on.
  run_git(app.repo, {"remote", "set-url", "origin", "http://127.0.0.1:" + port + "/r.git"});
  auto r = app.create(app.create_args("web", app.root / "web", "origin/main"));
  ASSERT_TRUE(r && r->reply) << error_of(r->reply);
  // The `fetch` stage is followed by `add` and not by `failed`: a base that still resolves locally
  // outlives a failed fetch, whereas a pull request ends with "fetch_failed".
  EXPECT_EQ(app.recorder->stages(), (std::vector<std::string>{"validate", "fetch", "add", "register", "done"}));
  std::ifstream log(app.root / "requests.log");
  std::string requests((std::istreambuf_iterator<char>(log)), {});
  // Proves that the fetch really got as far as the server; an unreachable address would lead to
  // the same stages without any question for a password.
  EXPECT_NE(requests.find("GET"), std::string::npos) << "the fetch never reached the server";
}

}  // namespace
