// Staging, unstaging, discarding and committing on real repositories, with
// git's own view of the index and the history as the oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fixture.hpp"
#include "git/diff.hpp"
#include "git/index.hpp"
#include "write_support.hpp"

namespace {

using gittest::err;

using namespace gittest;
using testing_support::ScratchDir;

struct Repo {
  ScratchDir dir{"git-index"};
  fs::path ws = dir / "ws";
  Repo() {
    isolate_libgit2(dir / "home");
    init_repo(ws);
    write(ws / "a.txt", "a\n");
    write(ws / "b.txt", "b\n");
    commit_file(ws, "c.txt", "c\n", "base");
  }
  std::string cached() { return run_git(ws, {"diff", "--cached", "--name-status"}); }
  std::string porcelain() { return run_git(ws, {"status", "--porcelain", "-uall"}); }
};

TEST(GitStage, StagesWhatTheWorkingTreeHolds) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::vector<std::string> files;
    std::string cached;
  };
  const Case cases[] = {
      {"new file", [](auto& ws) { write(ws / "n.txt", "n\n"); }, {"n.txt"}, "A\tn.txt\n"},
      {"modified", [](auto& ws) { write(ws / "a.txt", "changed\n"); }, {"a.txt"}, "M\ta.txt\n"},
      {"deleted from disk", [](auto& ws) { fs::remove(ws / "b.txt"); }, {"b.txt"}, "D\tb.txt\n"},
      {"nowhere at all", [](auto&) {}, {"ghost.txt"}, ""},
      {"backslash made a separator", [](auto& ws) { write(ws / "d/e.txt", "e\n"); }, {"d\\e.txt"}, "A\td/e.txt\n"},
      {"empty list", [](auto&) {}, {}, ""},
      {"listed twice", [](auto& ws) { write(ws / "a.txt", "x\n"); }, {"a.txt", "a.txt"}, "M\ta.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r;
    c.prepare(r.ws);
    EXPECT_EQ(err(git::stage_paths(r.ws.string(), c.files)), "<ok>");
    EXPECT_EQ(r.cached(), c.cached);
  }
}

// Nothing of a failing call reaches the disk, not even the paths before it.
TEST(GitStage, FailureLeavesTheIndexFileUntouched) {
  const std::pair<const char*, const char*> third[] = {
      {"../x", "repo path `../x` should not start with `..`"},
      {".git/config", "invalid path: '.git/config'"},
  };
  for (auto [path, message] : third) {
    SCOPED_TRACE(path);
    Repo r;
    write(r.ws / "a.txt", "changed\n");
    write(r.ws / "n.txt", "n\n");
    fs::remove(r.ws / "b.txt");
    auto before = read_bytes(r.ws / ".git/index");
    auto done = git::stage_paths(r.ws.string(), {"a.txt", "n.txt", path, "b.txt", "c.txt"});
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(message)) << done.error();
    EXPECT_EQ(read_bytes(r.ws / ".git/index"), before);
  }
}

TEST(GitPathRule, RefusalsAndConversion) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "!repo path should not be empty"},
      {"/etc/passwd", "!repo path `/etc/passwd` should be relative"},
      {"\\x", "!repo path `\\x` should be relative"},
      {"C:\\x", "!repo path `C:\\x` should be relative, not a windows prefix"},
      {"\\\\server\\share\\x", "!repo path `\\\\server\\share\\x` should be relative, not a windows prefix"},
      {".", "!repo path `.` should not start with `.`"},
      {"./a", "!repo path `./a` should not start with `.`"},
      {"..\\a", "!repo path `..\\a` should not start with `..`"},
      {"a/\xff", "!only valid unicode paths are accepted on windows"},
      {std::string("a\0b", 3), "!data contained a nul byte that could not be represented as a string"},
      {"C:/x", "!repo path `C:/x` should be relative, not a windows prefix"},
      {"a:b.txt", "a:b.txt"},  // an ordinary name on this system
      {".gitignore", ".gitignore"},
      {"a/../b", "a/../b"},  // past the first component the rule says nothing
      {"dir\\file.txt", "dir/file.txt"},
  };
  for (auto& [path, expected] : cases) {
    auto got = git::checked_repo_path(path);
    EXPECT_EQ(got ? *got : "!" + got.error(), expected) << path;
  }
}

// A tracked link whose target is gone is still there: staging records the
// link, never its deletion.
TEST(GitStage, DanglingLinkIsStagedAsALink) {
  Repo r;
  fs::create_symlink("gone-1", r.ws / "link");
  run_git(r.ws, {"add", "link"});
  run_git(r.ws, {"commit", "-q", "-m", "link"});
  ASSERT_EQ(err(git::stage_paths(r.ws.string(), {"link"})), "<ok>");
  EXPECT_EQ(r.cached(), "");
  fs::remove(r.ws / "link");
  fs::create_symlink("gone-2", r.ws / "link");
  ASSERT_EQ(err(git::stage_paths(r.ws.string(), {"link"})), "<ok>");
  EXPECT_EQ(r.cached(), "M\tlink\n");
  EXPECT_TRUE(run_git(r.ws, {"ls-files", "-s", "link"}).starts_with("120000 "));
}

TEST(GitUnstage, PutsEntriesBackToHead) {
  {
    SCOPED_TRACE("unborn repository");
    ScratchDir dir("git-unborn");
    auto ws = init_repo(dir / "ws");
    write(ws / "a.txt", "a\n");
    write(ws / "b.txt", "b\n");
    run_git(ws, {"add", "-A"});
    EXPECT_EQ(err(git::unstage_paths(ws.string(), {"a.txt", "/refused", "never"})), "<ok>");
    EXPECT_EQ(run_git(ws, {"status", "--porcelain"}), "A  b.txt\n?? a.txt\n");
  }
  {
    SCOPED_TRACE("added since HEAD");
    Repo r;
    write(r.ws / "n.txt", "n\n");
    run_git(r.ws, {"add", "n.txt"});
    EXPECT_EQ(err(git::unstage_paths(r.ws.string(), {"n.txt"})), "<ok>");
    EXPECT_EQ(r.porcelain(), "?? n.txt\n");
  }
  {
    SCOPED_TRACE("modified since HEAD, executable bit included");
    Repo r;
    write(r.ws / "a.txt", "changed\n");
    fs::permissions(r.ws / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
    run_git(r.ws, {"add", "a.txt"});
    ASSERT_EQ(r.cached(), "M\ta.txt\n");
    EXPECT_EQ(err(git::unstage_paths(r.ws.string(), {"a.txt"})), "<ok>");
    auto head = run_git(r.ws, {"ls-tree", "HEAD", "a.txt"});  // "<mode> blob <id>\ta.txt"
    auto index = run_git(r.ws, {"ls-files", "-s", "a.txt"});  // "<mode> <id> 0\ta.txt"
    EXPECT_EQ(head.substr(0, 6), index.substr(0, 6));
    EXPECT_EQ(head.substr(12, 40), index.substr(7, 40));
    EXPECT_EQ(r.cached(), "");
    EXPECT_EQ(read_bytes(r.ws / "a.txt"), "changed\n");
    EXPECT_EQ(r.porcelain(), " M a.txt\n");
  }
  {
    SCOPED_TRACE("a backslash path resets the entry it names, and adds none");
    Repo r;
    write(r.ws / "d/e.txt", "e\n");
    commit_file(r.ws, "d/e.txt", "e\n");
    write(r.ws / "d/e.txt", "changed\n");
    run_git(r.ws, {"add", "d/e.txt"});
    EXPECT_EQ(err(git::unstage_paths(r.ws.string(), {"d\\e.txt"})), "<ok>");
    EXPECT_EQ(run_git(r.ws, {"ls-files"}), "a.txt\nb.txt\nc.txt\nd/e.txt\n");
    EXPECT_EQ(r.cached(), "");
  }
}

TEST(GitDiscard, RestoresTrackedAndDeletesUntracked) {
  Repo r;
  write(r.ws / "a.txt", "changed\n");                 // modified
  fs::remove(r.ws / "b.txt");                          // deleted from disk
  write(r.ws / "new/deep/x.txt", "x\n");              // untracked folder
  run_git(r.ws, {"rm", "-q", "--cached", "c.txt"});    // deletion staged, file still on disk
  ASSERT_EQ(err(git::discard_paths(r.ws.string(), {"a.txt", "b.txt", "new", "c.txt", "nowhere"})), "<ok>");
  EXPECT_EQ(read_bytes(r.ws / "a.txt"), "a\n");
  EXPECT_EQ(read_bytes(r.ws / "b.txt"), "b\n");
  EXPECT_FALSE(fs::exists(r.ws / "new"));
  EXPECT_FALSE(fs::exists(r.ws / "c.txt"));
  EXPECT_EQ(r.porcelain(), "D  c.txt\n");  // what is staged stays staged
}

TEST(GitDiscard, Refusals) {
  Repo r;
  write(r.ws / "keep.txt", "k\n");
  EXPECT_EQ(err(git::discard_paths(r.ws.string(), {"a/../../x"})), "repo path `a/../../x` should not contain `..`");
  EXPECT_EQ(err(git::discard_paths(r.ws.string(), {"keep.txt", "../x"})), "repo path `../x` should not start with `..`");
  EXPECT_FALSE(fs::exists(r.ws / "keep.txt"));  // paths before a failure stay discarded

  ScratchDir dir("git-bare");
  run_git(dir.path(), {"init", "-q", "--bare", "bare.git"});
  EXPECT_EQ(err(git::discard_paths((dir / "bare.git").string(), {"a"})), "bare repository");
  EXPECT_EQ(err(git::discard_paths((dir / "bare.git").string(), {})), "bare repository");
  OutsideDir outside;
  EXPECT_EQ(err(git::discard_paths(outside.path().string(), {})), "NOT_A_REPO");
}

// A conflicted path holds the merge in progress; deleting it as untracked
// would lose it.
TEST(GitDiscard, ConflictedPathIsRefusedAndKept) {
  Repo r;
  run_git(r.ws, {"checkout", "-q", "-b", "other"});
  commit_file(r.ws, "a.txt", "theirs\n");
  run_git(r.ws, {"checkout", "-q", "main"});
  commit_file(r.ws, "a.txt", "ours\n");
  EXPECT_NE(git_cli(r.ws, {"merge", "other"}).code, 0);
  auto conflicted = read_bytes(r.ws / "a.txt");
  ASSERT_NE(conflicted.find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(err(git::discard_paths(r.ws.string(), {"a.txt"})), "path a.txt is unmerged");
  EXPECT_EQ(read_bytes(r.ws / "a.txt"), conflicted);
  auto stages = run_git(r.ws, {"ls-files", "-u", "a.txt"});
  EXPECT_EQ(std::count(stages.begin(), stages.end(), '\n'), 3) << stages;
}

// An untracked link to a folder outside the work tree: the deletion never
// goes through it, and discarding the link removes the link alone.
TEST(GitDiscard, NeverDeletesThroughALinkOutOfTheTree) {
  Repo r;
  OutsideDir outside;
  write(outside / "victim.txt", "v\n");
  write(outside / "sub/inner.txt", "i\n");
  fs::create_directory_symlink(outside.path(), r.ws / "lnk");
  EXPECT_EQ(err(git::discard_paths(r.ws.string(), {"lnk/victim.txt"})),
            "repo path `lnk/victim.txt` leads outside the working directory");
  EXPECT_EQ(err(git::discard_paths(r.ws.string(), {"lnk/sub/inner.txt"})),
            "repo path `lnk/sub/inner.txt` leads outside the working directory");
  EXPECT_TRUE(fs::exists(outside / "victim.txt"));
  EXPECT_TRUE(fs::exists(outside / "sub/inner.txt"));
  EXPECT_EQ(err(git::discard_paths(r.ws.string(), {"lnk"})), "<ok>");
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.ws / "lnk")));
  EXPECT_TRUE(fs::exists(outside / "victim.txt"));
}

TEST(GitCommit, MessageIdentityAndRootCommit) {
  OutsideDir outside;
  EXPECT_EQ(git::commit_index(outside.path().string(), " \n\t\u3000\n").error(), "empty commit message");
  EXPECT_EQ(git::commit_index(outside.path().string(), "m").error(), "NOT_A_REPO");

  ScratchDir dir("git-commit");
  isolate_libgit2(dir / "home");
  auto ws = init_repo(dir / "ws");
  write(ws / "a.txt", "a\n");
  run_git(ws, {"add", "a.txt"});
  auto anonymous = git::commit_index(ws.string(), "first");
  ASSERT_FALSE(anonymous);
  EXPECT_TRUE(anonymous.error().starts_with("git identity not configured (user.name/user.email): ")) << anonymous.error();
  EXPECT_NE(git_cli(ws, {"rev-parse", "-q", "--verify", "HEAD"}).code, 0);

  run_git(ws, {"config", "user.name", "Ada"});
  run_git(ws, {"config", "user.email", "ada@example.invalid"});
  auto root = git::commit_index(ws.string(), "  first line\n\n# kept\n");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, git_line(ws, {"rev-parse", "refs/heads/main"}));
  auto raw = run_git(ws, {"cat-file", "commit", "HEAD"});
  EXPECT_EQ(raw.substr(raw.find("\n\n") + 2), "first line\n\n# kept");
  EXPECT_EQ(raw.find("parent "), std::string::npos);
  EXPECT_NE(raw.find("author Ada <ada@example.invalid>"), std::string::npos);

  // Nothing staged: a commit all the same, on top of the first.
  auto second = git::commit_index(ws.string(), "again");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(git_line(ws, {"rev-parse", "HEAD^"}), *root);
  EXPECT_EQ(git_line(ws, {"rev-parse", "HEAD^{tree}"}), git_line(ws, {"rev-parse", "HEAD^^{tree}"}));
  EXPECT_EQ(git::commit_index(ws.string(), std::string("a\0b", 3)).error(), git::kNulInText);
}

}  // namespace
