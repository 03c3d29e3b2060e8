// Listing, switching and creating branches in a clone of a real bare origin.
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "git/branches.hpp"
#include "write_support.hpp"

namespace {

using gittest::err;

using namespace gittest;
using testing_support::ScratchDir;

// origin: main (base, second) and feature (main's base plus feature.txt, f.txt changed).
struct Clone {
  // Declared before ws because members are initialised in this order and ws is built from dir.
  ScratchDir dir{"git-branches"};
  fs::path ws = dir / "ws";
  std::string base, second, feature;
  // Builds two lines of history that part at base, then clones them through a bare repository. A
  // clone creates a local branch only for the origin's HEAD, so ws starts on main and knows
  // feature only as origin/feature.
  Clone() {
    isolate_libgit2(dir / "home");
    auto seed = init_repo(dir / "seed");
    commit_file(seed, "f.txt", "base\n", "base");
    base = git_line(seed, {"rev-parse", "HEAD"});
    run_git(seed, {"checkout", "-q", "-b", "feature"});
    write(seed / "feature.txt", "feature\n");
    commit_file(seed, "f.txt", "feature\n", "feature");
    feature = git_line(seed, {"rev-parse", "HEAD"});
    // Without this return to main, second would sit on top of feature and the two branches would
    // not diverge.
    run_git(seed, {"checkout", "-q", "main"});
    commit_file(seed, "main.txt", "main\n", "second");
    second = git_line(seed, {"rev-parse", "HEAD"});
    run_git(dir.path(), {"clone", "-q", "--bare", "seed", "origin.git"});
    run_git(dir.path(), {"clone", "-q", "origin.git", "ws"});
  }
  std::string head() {
    // With -q, symbolic-ref exits non-zero without a message when HEAD names no branch. On success
    // the last character, git's line feed, is cut off.
    auto r = git_cli(ws, {"symbolic-ref", "-q", "HEAD"});
    return r.code == 0 ? r.out.substr(0, r.out.size() - 1) : "detached";
  }
  std::string at(const std::string& rev) { return git_line(ws, {"rev-parse", rev}); }
};

TEST(GitBranches, Listing) {
  ScratchDir dir("git-unborn");
  auto unborn = init_repo(dir / "u");
  // Before the first commit HEAD names a branch that has no reference yet, so the answer is an
  // empty list, not an error.
  auto none = git::list_branches(unborn.string());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(git::to_json(*none).dump(), "[]");

  Clone c;
  // The clone must really have origin/HEAD, or its absence from the list below would prove
  // nothing. The second test reads it through git, in case it is not a loose file.
  ASSERT_TRUE(fs::exists(c.ws / ".git/refs/remotes/origin/HEAD") ||
              run_git(c.ws, {"symbolic-ref", "refs/remotes/origin/HEAD"}).size());
  run_git(c.ws, {"branch", "zeta"});
  auto listed = git::list_branches(c.ws.string());
  ASSERT_TRUE(listed) << listed.error();
  // Local branches come before remote ones, and the symbolic origin/HEAD is left out.
  EXPECT_EQ(git::to_json(*listed).dump(),
            R"([{"name":"main","isRemote":false},{"name":"zeta","isRemote":false},)"
            R"({"name":"origin/feature","isRemote":true},{"name":"origin/main","isRemote":true}])");
}

TEST(GitCheckout, Table) {
  struct Case {
    const char* name;
    std::function<void(Clone&)> prepare;
    std::string branch;
    std::string answer;  // a prefix of the failure, or "<ok>"
    std::function<void(Clone&)> check;
  };
  const Case cases[] = {
      {"local branch", [](Clone& c) { run_git(c.ws, {"branch", "local", c.base}); }, "local", "<ok>",
       [](Clone& c) {
         EXPECT_EQ(c.head(), "refs/heads/local");
         // main.txt arrived with second, so a checkout of base has to remove it.
         EXPECT_FALSE(fs::exists(c.ws / "main.txt"));
       }},
      {"remote-tracking branch creates a tracking one", {}, "origin/feature", "<ok>",
       [](Clone& c) {
         EXPECT_EQ(c.head(), "refs/heads/feature");
         EXPECT_EQ(c.at("feature"), c.feature);
         EXPECT_EQ(git_line(c.ws, {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");
         EXPECT_EQ(read_bytes(c.ws / "f.txt"), "feature\n");
       }},
      {"an existing local branch is used unchanged", [](Clone& c) { run_git(c.ws, {"branch", "--no-track", "feature", c.base}); },
       "origin/feature", "<ok>",
       [](Clone& c) {
         EXPECT_EQ(c.head(), "refs/heads/feature");
         // The local branch stays at base although origin/feature points to another commit, and it
         // gains no upstream.
         EXPECT_EQ(c.at("feature"), c.base);
         EXPECT_NE(git_cli(c.ws, {"rev-parse", "feature@{upstream}"}).code, 0);
       }},
      {"a plain name never matches a remote-tracking branch", {}, "feature", "unknown branch feature: ",
       [](Clone& c) { EXPECT_EQ(c.head(), "refs/heads/main"); }},
      {"the longest remote name wins",
       [](Clone& c) {
         // Narrows origin's refspec to main, so that only the remote origin/mirror claims
         // refs/remotes/origin/mirror/x. With the default refspec both would claim it, which is
         // the failure in the next case.
         run_git(c.ws, {"config", "remote.origin.fetch", "+refs/heads/main:refs/remotes/origin/main"});
         run_git(c.ws, {"remote", "add", "origin/mirror", (c.dir / "origin.git").string()});
         run_git(c.ws, {"update-ref", "refs/remotes/origin/mirror/x", c.feature});
       },
       "origin/mirror/x", "<ok>",
       [](Clone& c) {
         // The remote name origin/mirror is stripped whole, which leaves x; taking origin as the
         // remote would leave mirror/x.
         EXPECT_EQ(c.head(), "refs/heads/x");
         EXPECT_EQ(c.at("x"), c.feature);
         EXPECT_EQ(git_line(c.ws, {"config", "branch.x.remote"}), "origin/mirror");
       }},
      {"a failure after the checkout puts the files back",
       [](Clone& c) {
         // Both remotes' refspecs claim origin/mirror/x, so no upstream can be set.
         run_git(c.ws, {"remote", "add", "origin/mirror", (c.dir / "origin.git").string()});
         run_git(c.ws, {"update-ref", "refs/remotes/origin/mirror/x", c.feature});
       },
       "origin/mirror/x", "reference 'refs/remotes/origin/mirror/x' is ambiguous",
       [](Clone& c) {
         // The upstream is set after the files were switched, so the failure has to bring back
         // HEAD, the files and the index. The empty status below covers the index.
         EXPECT_EQ(c.head(), "refs/heads/main");
         EXPECT_EQ(c.at("x"), c.feature);  // the branch made stays, as with git
         EXPECT_EQ(read_bytes(c.ws / "f.txt"), "base\n");
         EXPECT_FALSE(fs::exists(c.ws / "feature.txt"));
         EXPECT_TRUE(fs::exists(c.ws / "main.txt"));
         EXPECT_EQ(run_git(c.ws, {"status", "--porcelain"}), "");
       }},
      {"a remote no longer configured", [](Clone& c) { run_git(c.ws, {"update-ref", "refs/remotes/gone/x", c.base}); },
       "gone/x", "no remote matches gone/x", [](Clone& c) { EXPECT_NE(git_cli(c.ws, {"rev-parse", "-q", "--verify", "refs/heads/x"}).code, 0); }},
      {"a symbolic remote-tracking reference", {}, "origin/HEAD", "origin/HEAD is not a branch", {}},
      {"a tag detaches", [](Clone& c) { run_git(c.ws, {"tag", "v1", c.base}); }, "v1", "<ok>",
       [](Clone& c) {
         // A tag is not a branch, so HEAD holds the commit itself and symbolic-ref finds nothing
         // to name.
         EXPECT_EQ(c.head(), "detached");
         EXPECT_EQ(c.at("HEAD"), c.base);
       }},
      {"a commit id detaches", {}, "", "<ok>",
       [](Clone& c) {
         EXPECT_EQ(c.head(), "detached");
         EXPECT_EQ(c.at("HEAD"), c.base);
       }},
      {"a branch and a tag of one name: the tag wins",
       [](Clone& c) {
         // The two references point to different commits, so the resulting HEAD shows which one
         // was chosen.
         run_git(c.ws, {"branch", "dual", c.second});
         run_git(c.ws, {"tag", "dual", c.base});
       },
       "dual", "<ok>",
       [](Clone& c) {
         EXPECT_EQ(c.head(), "detached");
         EXPECT_EQ(c.at("HEAD"), c.base);
       }},
      {"a blocked checkout deletes the branch it made", [](Clone& c) { write(c.ws / "f.txt", "local change\n"); },
       "origin/feature", "1 conflict prevents checkout",
       [](Clone& c) {
         // f.txt differs between main and feature, so the local edit blocks the checkout. Here the
         // new branch goes away again, unlike after a failed upstream, where it stays.
         EXPECT_NE(git_cli(c.ws, {"rev-parse", "-q", "--verify", "refs/heads/feature"}).code, 0);
         EXPECT_EQ(read_bytes(c.ws / "f.txt"), "local change\n");
         EXPECT_EQ(c.head(), "refs/heads/main");
       }},
      {"a branch another worktree has checked out",
       [](Clone& c) { run_git(c.ws, {"worktree", "add", "-q", "-b", "busy", (c.dir / "wt2").string(), c.base}); },
       "busy", "branch busy is already checked out in another worktree",
       [](Clone& c) {
         // The refusal must leave this worktree as it was: busy is at base, so a checkout would
         // have removed main.txt.
         EXPECT_EQ(c.head(), "refs/heads/main");
         EXPECT_TRUE(fs::exists(c.ws / "main.txt"));
         EXPECT_EQ(run_git(c.ws, {"status", "--porcelain"}), "");
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each row gets its own clone, so references, remotes and edits from one case cannot reach the
    // next.
    Clone c;
    if (k.prepare) k.prepare(c);
    // An empty branch stands for the commit id of base, which is known only once the clone exists.
    auto branch = k.branch.empty() ? c.base : k.branch;
    auto got = err(git::checkout_branch(c.ws.string(), branch));
    if (k.answer == "<ok>")
      EXPECT_EQ(got, "<ok>");
    else
      EXPECT_TRUE(got.starts_with(k.answer)) << got;
    // Runs after failures too, since many rows are about what a refused checkout leaves behind.
    if (k.check) k.check(c);
  }
}

TEST(GitCreateBranch, TrimmedExistingAndUnborn) {
  Clone c;
  write(c.ws / "f.txt", "kept\n");
  // The name is trimmed of ASCII blanks and also of U+3000, the ideographic space, leaving
  // "topic".
  ASSERT_EQ(err(git::create_branch(c.ws.string(), " \ttopic\u3000")), "<ok>");
  EXPECT_EQ(c.head(), "refs/heads/topic");
  // The new branch starts at the current commit and becomes HEAD, while the uncommitted edit to
  // f.txt survives.
  EXPECT_EQ(c.at("topic"), c.second);
  EXPECT_EQ(read_bytes(c.ws / "f.txt"), "kept\n");
  auto again = err(git::create_branch(c.ws.string(), "main"));
  EXPECT_TRUE(again.find("code=Exists (-4)") != std::string::npos) << again;
  EXPECT_EQ(err(git::create_branch(c.ws.string(), " \n")), "empty branch name");

  ScratchDir dir("git-unborn");
  auto unborn = init_repo(dir / "u");
  // With no commit yet there is nothing for a new branch to point to, so libgit2's unborn-branch
  // error comes through.
  auto none = err(git::create_branch(unborn.string(), "x"));
  EXPECT_TRUE(none.find("code=UnbornBranch (-9)") != std::string::npos) << none;
}

}  // namespace
