// git_status and the summaries against real repositories, with git's own
// porcelain status and numstat as the oracle.
#include <git2.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "git/error.hpp"
#include "git/repo.hpp"
#include "git/status.hpp"

namespace {

using namespace gittest;
using testing_support::ScratchDir;

// Spreads every scan over threads while it lives (or keeps it on one).
struct SpreadAlways {
  // The switch is process-wide. The destructor sets it to off and does not restore an earlier
  // value, so two guards must not overlap: the end of the inner one would end spreading for the
  // outer one too.
  explicit SpreadAlways(bool on) { git::testing::set_status_always_spread(on); }
  ~SpreadAlways() { git::testing::set_status_always_spread(false); }
};

// Works for the answer's entries and for the oracle's rows alike. The order is kept, so comparing
// two results checks the sorting as well as the names.
template <class Rows>
std::vector<std::string> paths_of(const Rows& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.path);
  return out;
}

// Like paths_of, but with the status word beside each path. The line counts are left out, for
// tests where git counts differently or where the counts do not matter.
template <class Rows>
std::vector<std::pair<std::string, std::string>> words_of(const Rows& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& r : rows) out.emplace_back(r.path, r.status);
  return out;
}

// Brings the answer's entries into the oracle's row type so that the two compare with ==. A count
// that is absent becomes -1, which keeps "not counted" apart from a real count of 0.
std::vector<Row> rows_of(const std::vector<git::GitFileEntry>& entries) {
  std::vector<Row> out;
  for (auto& e : entries)
    out.push_back({e.path, e.status, e.additions ? long(*e.additions) : -1, e.deletions ? long(*e.deletions) : -1});
  return out;
}

// First the pure formatting from a class and a code, then one real failure, which shows that the
// library's own message comes through in front of the same suffix.
TEST(GitErrorText, NamesFromOurOwnTables) {
  struct Case {
    int klass, code;
    const char* expected;
  };
  // In these rows the suffix appears whole or not at all. A pair such as class 35 with code -1
  // gives the bare message "m", not a suffix with a number standing in for a name.
  const Case cases[] = {
      {4, -3, "m; class=Reference (4); code=NotFound (-3)"},
      {34, -36, "m; class=Http (34); code=Owner (-36)"},
      {1, -37, "m; class=NoMemory (1); code=Timeout (-37)"},
      {33, -33, "m; class=Sha1 (33); code=HashsumMismatch (-33)"},
      {35, -1, "m"},   // the library's internal class and the generic error
      {0, -31, "m"},   // the empty class; iteration over is no named code
      {6, -8, "m; class=Repository (6); code=BareRepo (-8)"},
      {-2, -2, "m"},
  };
  for (auto& c : cases) EXPECT_EQ(git::format_error("m", c.klass, c.code), c.expected) << c.klass << " " << c.code;

  // A real failure: the library's message, then its class and code.
  ScratchDir dir("git-error");
  init_repo(dir / "r");
  commit_file(dir / "r", "a", "a\n");
  auto repo = git::open_repo((dir / "r").string());
  ASSERT_TRUE(repo);
  git_reference* ref = nullptr;
  // This lookup has to be the last library call before error_text, because libgit2 keeps one last
  // error per thread and a later failure would replace it. The lookup fails, so ref stays null and
  // nothing has to be freed.
  int rc = git_reference_lookup(&ref, repo->get(), "refs/heads/nope");
  ASSERT_EQ(rc, GIT_ENOTFOUND);
  auto text = git::error_text(rc);
  EXPECT_TRUE(text.ends_with("; class=Reference (4); code=NotFound (-3)")) << text;
  // Strictly longer than the suffix means that some message stands before it. The check does not
  // pin the library's wording.
  EXPECT_GT(text.size(), std::string_view("; class=Reference (4); code=NotFound (-3)").size());
}

TEST(GitStatus, StatusWordsFromAllBits) {
  // Several bits can be set at once and one word has to win. The rows fix the precedence: deleted
  // beats added, added beats modified, typechange beats modified, and renamed beats the added that
  // a new working file would give. A conflict has no word of its own and reads as modified.
  const std::pair<unsigned, const char*> cases[] = {
      {GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_DELETED, "deleted"},
      {GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_MODIFIED, "added"},
      {GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_INDEX_MODIFIED, "typechange"},
      {GIT_STATUS_INDEX_RENAMED | GIT_STATUS_WT_NEW, "renamed"},
      {GIT_STATUS_CONFLICTED, "modified"},
      {1u << 20, "modified"},  // unknown bits are cleared
  };
  for (auto& [bits, word] : cases) EXPECT_EQ(git::status_word(bits), word) << bits;
}

// Whether the index file caches a whole tree at its root (no "-1" count).
bool caches_root_tree(const fs::path& repo) {
  std::ifstream in(repo / ".git" / "index", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The cached tree is an index extension: the four letters TREE, four bytes of length, then the
  // root's entry. That entry starts with its path, empty and ended by a NUL, so offset 8 is the
  // NUL. Offset 9 is the first character of the entry count in text, and a count of -1 marks an
  // invalidated tree, hence the test for '-'.
  auto at = data.find("TREE");
  return at != std::string::npos && at + 10 <= data.size() && data[at + 8] == '\0' && data[at + 9] != '-';
}

// Two commits: a/x.txt changed, b.txt removed, d/e.txt added; the index
// file caches the whole tree of the second.
fs::path two_commits(const fs::path& d, bool skip_worktree = false) {
  // The files written before a commit_file call go into that commit too. The first commit
  // therefore holds a/x.txt, b.txt and c.txt, and the second differs from it in exactly three
  // paths, which is the 3 that the cases below expect as staged rows.
  init_repo(d);
  write(d / "a/x.txt", "1\n2\n");
  write(d / "b.txt", "b\n");
  commit_file(d, "c.txt", "c\n");
  // The bit is set between the two commits, so c.txt is already marked when a case later
  // overwrites it on disk and expects no row for it.
  if (skip_worktree) run_git(d, {"update-index", "--skip-worktree", "c.txt"});
  write(d / "a/x.txt", "1\ntwo\n3\n");
  fs::remove(d / "b.txt");
  commit_file(d, "d/e.txt", "e\n");
  return d;
}

// One table of fixtures; where git can say the same, it is the oracle.
TEST(GitStatus, FixturesAgainstGit) {
  // Every case builds a repository, asks git for the expected rows, then reads the status twice,
  // unspread and spread. Besides the match with git, each case has its own check with literal
  // numbers, so that an oracle that misreads something is noticed too.
  ScratchDir dir("git-status");
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> make;  // answers the repository
    std::function<void(const git::GitStatus&, const fs::path&)> check;
  };
  // Exactly 1 MiB without a newline. It counts as one line, and one more byte takes a file past
  // the size up to which untracked files are counted.
  const std::string big(1'048'576, 'x');
  auto lines = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "l\n";
    return s;
  };
  std::vector<Case> cases = {
      {"unborn with two staged files",
       [&](const fs::path& d) {
         init_repo(d);
         write(d / "a.txt", "1\n2\n3\n");
         write(d / "b/c.txt", "x\n");
         run_git(d, {"add", "."});
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) {
         // A branch without a commit has no name to resolve, so the answer is the word HEAD, the
         // same as for a detached checkout.
         EXPECT_EQ(s.branch, "HEAD");
         ASSERT_EQ(s.staged.size(), 2u);
         EXPECT_EQ(rows_of(s.staged), (std::vector<Row>{{"a.txt", "added", 3, 0}, {"b/c.txt", "added", 1, 0}}));
         EXPECT_FALSE(s.ahead || s.behind);
       }},
      {"staged new then modified",
       [&](const fs::path& d) {
         commit_file(init_repo(d), "base", "b\n");
         write(d / "n.txt", "one\n");
         run_git(d, {"add", "n.txt"});
         write(d / "n.txt", "one\ntwo\n");
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) {
         EXPECT_EQ(rows_of(s.staged), (std::vector<Row>{{"n.txt", "added", 1, 0}}));
         // The word comes from all bits of the file together. New in the index plus modified on
         // disk gives "added" in both lists, while the counts stay separate: one line from HEAD to
         // index, one more from index to disk.
         EXPECT_EQ(rows_of(s.unstaged), (std::vector<Row>{{"n.txt", "added", 1, 0}}));
         EXPECT_EQ(s.branch, "main");
       }},
      {"tracked file deleted from disk",
       [&](const fs::path& d) {
         commit_file(init_repo(d), "gone.txt", "a\nb\nc\nd\n");
         fs::remove(d / "gone.txt");
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) {
         // The file is gone from disk, so its four deleted lines can come only from the blob the
         // index names.
         EXPECT_EQ(rows_of(s.unstaged), (std::vector<Row>{{"gone.txt", "deleted", 0, 4}}));
       }},
      {"sparse checkout",
       [&](const fs::path& d) {
         init_repo(d);
         write(d / "in/a.txt", "a\n");
         write(d / "out/b.txt", "b\n");
         commit_file(d, "top.txt", "t\n");
         run_git(d, {"sparse-checkout", "set", "in"});
         // Makes sure that git really took the file off the disk. Otherwise the case would pass
         // without showing that a path left out by the sparse checkout is not reported as deleted.
         EXPECT_FALSE(fs::exists(d / "out/b.txt"));
         write(d / "in/a.txt", "a\nchanged\n");
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) {
         EXPECT_EQ(rows_of(s.unstaged), (std::vector<Row>{{"in/a.txt", "modified", 1, 0}}));
         EXPECT_TRUE(s.staged.empty());
       }},
      {"untracked line counts",
       [&](const fs::path& d) {
         commit_file(init_repo(d), "base", "b\n");
         write(d / "u/three.txt", "a\nb\nc");
         write(d / "u/empty.txt", "");
         write(d / "u/mib.txt", big);
         write(d / "u/mib1.txt", big + "x");
         // The length is given because a NUL is part of the content. Built from the bare literal,
         // the string would end after "a\n" and the file would be plain text.
         write(d / "u/nul.txt", std::string("a\n\0b\n", 5));
         write(d / "u/lines100000.txt", lines(100'000));
         write(d / "u/lines100001.txt", lines(100'001));
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) {
         // Both limits are inclusive: 1,048,576 bytes and 100,000 lines are still counted, one
         // more of either gives no count. The file of 100,001 lines has just 200,002 bytes, so the
         // line limit alone stops it. A NUL also means no count, and a last line without a newline
         // counts, so "a\nb\nc" is 3.
         EXPECT_EQ(rows_of(s.untracked), (std::vector<Row>{{"u/empty.txt", "added", 0, 0},
                                                           {"u/lines100000.txt", "added", 100'000, 0},
                                                           {"u/lines100001.txt", "added", -1, -1},
                                                           {"u/mib.txt", "added", 1, 0},
                                                           {"u/mib1.txt", "added", -1, -1},
                                                           {"u/nul.txt", "added", -1, -1},
                                                           {"u/three.txt", "added", 3, 0}}));
       }},
      {"untracked folder, modified and staged files",
       [&](const fs::path& d) {
         init_repo(d);
         write(d / "m.txt", "1\n2\n3\n");
         write(d / "bin.dat", std::string("\0\1\2", 3));
         commit_file(d, "k.txt", "k\n");
         write(d / "m.txt", "1\nzwei\n3\n4\n");
         write(d / "bin.dat", std::string("\0\1\3", 3));
         run_git(d, {"add", "bin.dat"});
         write(d / "new/deep/x.txt", "x\n");
         write(d / "new/y.txt", "y\n");
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) {
         // An untracked folder is opened up into its files, in path order, and not answered as one
         // row for "new/".
         EXPECT_EQ(rows_of(s.untracked),
                   (std::vector<Row>{{"new/deep/x.txt", "added", 1, 0}, {"new/y.txt", "added", 1, 0}}));
         // A changed binary file has a diff without lines, so its counts are 0 and 0. An untracked
         // binary file, in the case above, has no counts at all.
         EXPECT_EQ(rows_of(s.staged), (std::vector<Row>{{"bin.dat", "modified", 0, 0}}));
       }},
      {"modified files of every shape, no attributes",
       [&](const fs::path& d) {
         init_repo(d);
         write(d / "crlf.txt", "a\r\nb\r\nc\r\n");
         write(d / "open.txt", "a\nb");
         write(d / "emptied.txt", "x\ny\n");
         write(d / "filled.txt", "");
         write(d / "tobinary.txt", "t\n");
         write(d / "mode.sh", "echo\n");
         write(d / "deep/er/f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
         commit_file(d, "k.txt", "k\n");
         write(d / "crlf.txt", "a\r\nB\r\nc\r\nd\r\n");
         write(d / "open.txt", "a\nb\nc");
         write(d / "emptied.txt", "");
         write(d / "filled.txt", "1\n2\n");
         write(d / "tobinary.txt", std::string("t\n\0", 3));
         fs::permissions(d / "mode.sh", fs::perms::owner_exec, fs::perm_options::add);
         write(d / "deep/er/f.txt", "1\n2\nthree\n4\n5\n6\n7\n8\n9\nten\n");
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) {
         // In crlf.txt the lines B and d are added and b is deleted, so 2 and 1. In open.txt the
         // old last line had no newline; "b" becoming "b\n" counts as deleted and added, and with
         // "c" that also makes 2 and 1. A change of mode alone and a text turned binary both give
         // a row with 0 and 0.
         EXPECT_EQ(rows_of(s.unstaged), (std::vector<Row>{{"crlf.txt", "modified", 2, 1},
                                                          {"deep/er/f.txt", "modified", 2, 1},
                                                          {"emptied.txt", "modified", 0, 2},
                                                          {"filled.txt", "modified", 2, 0},
                                                          {"mode.sh", "modified", 0, 0},
                                                          {"open.txt", "modified", 2, 1},
                                                          {"tobinary.txt", "modified", 0, 0}}));
       }},
      // Attributes and line-ending conversion change what is compared: the
      // library's diff decides, in the folder with the file and elsewhere.
      {"attributes in a folder and in the index",
       [&](const fs::path& d) {
         init_repo(d);
         // With -diff git treats a file as binary, so the same edit counts 0 and 0 below a/ and 1
         // and 0 below b/. An implementation that read only the attributes at the root would give
         // 1 for both.
         write(d / "a/.gitattributes", "*.txt -diff\n");
         write(d / "a/t.txt", "1\n");
         write(d / "b/t.txt", "1\n");
         commit_file(d, "k.txt", "k\n");
         write(d / "a/t.txt", "1\n2\n");
         write(d / "b/t.txt", "1\n2\n");
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) {
         EXPECT_EQ(rows_of(s.unstaged),
                   (std::vector<Row>{{"a/t.txt", "modified", 0, 0}, {"b/t.txt", "modified", 1, 0}}));
       }},
      {"an untracked attribute file in a folder, above the file's own",
       [&](const fs::path& d) {
         init_repo(d);
         for (auto* f : {"a/t.txt", "a/deep/t.txt", "b/t.txt"}) write(d / f, "1\n");
         commit_file(d, "k.txt", "k\n");
         // The attribute file is written after the commit and is not in the index. It still rules
         // a/t.txt and, one level further down, a/deep/t.txt, so attributes have to be looked for
         // on disk in every parent folder.
         write(d / "a/.gitattributes", "*.txt -diff\n");
         for (auto* f : {"a/t.txt", "a/deep/t.txt", "b/t.txt"}) write(d / f, "1\n2\n");
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) {
         EXPECT_EQ(rows_of(s.unstaged), (std::vector<Row>{{"a/deep/t.txt", "modified", 0, 0},
                                                          {"a/t.txt", "modified", 0, 0},
                                                          {"b/t.txt", "modified", 1, 0}}));
       }},
      {"an untracked attribute file at the root",
       [&](const fs::path& d) {
         init_repo(d);
         write(d / "t.txt", "1\n");
         commit_file(d, "k.txt", "k\n");
         write(d / ".gitattributes", "t.txt -diff\n");
         write(d / "t.txt", "1\n2\n");
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) {
         EXPECT_EQ(rows_of(s.unstaged), (std::vector<Row>{{"t.txt", "modified", 0, 0}}));
       }},
      // A whole cached tree lets the scan leave out the HEAD-to-index half
      // only where that tree is HEAD's: an index moved to another commit's
      // tree keeps a whole cached tree and its staged rows.
      {"HEAD moved back, the index kept",
       [&](const fs::path& d) {
         two_commits(d);
         // A soft reset moves HEAD and touches neither index nor files. The index keeps the whole
         // cached tree of the second commit, which is no longer HEAD's. Code that took "whole" to
         // mean "equal to HEAD" would lose the three staged rows.
         run_git(d, {"reset", "-q", "--soft", "HEAD~1"});
         write(d / "c.txt", "c\nc\n");
         EXPECT_TRUE(caches_root_tree(d));
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) { EXPECT_EQ(s.staged.size(), 3u); }},
      {"an older tree read into the index",
       [&](const fs::path& d) {
         two_commits(d);
         // The reverse of the case before: HEAD stays at the second commit and the index gets the
         // first one's tree. The same three paths differ, with added and deleted swapped.
         run_git(d, {"read-tree", "HEAD~1"});
         // The index no longer holds this file, so left on disk it would show up as untracked.
         fs::remove(d / "d/e.txt");
         write(d / "u.txt", "u\n");
         EXPECT_TRUE(caches_root_tree(d));
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) { EXPECT_EQ(s.staged.size(), 3u); }},
      {"the index holds HEAD, the working tree changed",
       [&](const fs::path& d) {
         two_commits(d, true);
         // c.txt carries the skip-worktree bit from two_commits, so this change must stay
         // invisible. The two unstaged rows expected below are the emptied a/x.txt and the deleted
         // d/e.txt.
         write(d / "c.txt", "hidden\n");
         write(d / "a/x.txt", "");
         fs::remove(d / "d/e.txt");
         write(d / "u/v.txt", "v\nw\n");
         EXPECT_TRUE(caches_root_tree(d));
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) {
         EXPECT_TRUE(s.staged.empty());
         EXPECT_EQ(s.unstaged.size(), 2u);
       }},
      // Taken out of the index, kept on disk: a staged deletion and an
      // untracked file at once, as git shows it.
      {"a file removed from the index only",
       [&](const fs::path& d) {
         init_repo(d);
         write(d / "keep/k.txt", "k\nl\n");
         commit_file(d, "c.txt", "c\n");
         run_git(d, {"rm", "-q", "--cached", "keep/k.txt"});
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) {
         // The two deleted lines are those of the blob in HEAD. The file on disk plays no part in
         // this row; it is answered as untracked instead.
         EXPECT_EQ(rows_of(s.staged), (std::vector<Row>{{"keep/k.txt", "deleted", 0, 2}}));
         EXPECT_EQ(paths_of(s.untracked), (std::vector<std::string>{"keep/k.txt"}));
       }},
      {"a version 4 index holding HEAD",
       [&](const fs::path& d) {
         two_commits(d);
         // Version 4 stores each path as a difference from the one before it, so the entries have
         // another layout. The check for a cached tree below makes sure that the rewriting kept
         // the extension that this case is about.
         run_git(d, {"update-index", "--index-version", "4"});
         write(d / "a/x.txt", "x\n");
         EXPECT_TRUE(caches_root_tree(d));
         return d;
       },
       [](const git::GitStatus& s, const fs::path&) {
         EXPECT_TRUE(s.staged.empty());
         EXPECT_EQ(s.unstaged.size(), 1u);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = c.make(dir / c.name);
    // Asked once, after the repository is complete, so that both scans are held to one and the
    // same answer.
    auto oracle = git_oracle(repo);
    // Once as one scan, once spread over threads as a large tree would be.
    for (bool spread : {false, true}) {
      SCOPED_TRACE(spread ? "spread" : "one thread");
      // Lives for one pass of the loop. At its end the switch is off again, whichever way the pass
      // is left.
      SpreadAlways guard(spread);
      auto status = git::read_status(repo.string());
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(rows_of(status->staged), oracle.staged) << describe(oracle.staged);
      EXPECT_EQ(rows_of(status->unstaged), oracle.unstaged) << describe(oracle.unstaged);
      // Git's output has no line counts for untracked files, so just the paths are compared here.
      // The counts of untracked files are checked by the cases themselves.
      EXPECT_EQ(paths_of(status->untracked), paths_of(oracle.untracked));
      c.check(*status, repo);
    }
  }
}

// Shapes where a scan split by top-level name could go wrong: rows of one
// name sorting between another's ("a.txt" between "a" and "a/x"), a file
// become a folder and back, a folder only HEAD still has, ignore rules, a
// nested repository, a link, a racily clean file, skip-worktree, a submodule,
// a conflict, and a name the split must not hand to a pathspec. The spread
// answer must be the one scan's, byte for byte, and git's.
TEST(GitStatus, SpreadScanAnswersAsOneScan) {
  // Reads each repository first with one scan and then spread. Both are compared with git by path
  // and word, and with each other by their whole JSON text, which adds the counts, the order and
  // the branch.
  ScratchDir dir("git-status-spread");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  std::vector<Case> cases = {
      {"a folder beside names that sort before its slash",
       [&](const fs::path& d) {
         init_repo(d);
         write(d / "a/x.txt", "1\n2\n");
         write(d / "a.txt", "a\n");
         write(d / "b/y.txt", "y\n");
         commit_file(d, "c.txt", "c\n");
         write(d / "a/x.txt", "1\ntwo\n3\n");
         write(d / "a.txt", "a\nb\n");
         // By byte value '-' and '.' come before '/', so the right order is a-b, a.txt, a/x.txt.
         // Results gathered by top-level name and simply joined would put a/x.txt straight after
         // "a" and ahead of a.txt.
         write(d / "a-b", "u\n");
         write(d / "b/y.txt", "y\nz\n");
         write(d / "c.txt", "");
       }},
      {"names and shapes",
       [&](const fs::path& d) {
         init_repo(d);
         write(d / "a/x.txt", "1\n2\n");
         // The counterpart on the other side: '0' comes after '/', so a0/k.txt has to follow
         // everything below a/.
         write(d / "a0/k.txt", "k\n");
         write(d / "f2d", "file\n");
         write(d / "d2f/1", "1\n");
         write(d / "d2f/2", "2\n");
         write(d / "gone/deep/g.txt", "g\n");
         write(d / "exec.sh", "echo\n");
         write(d / "sw.txt", "s\n");
         write(d / ".gitignore", "ign/\n*.log\n!keep.log\n");
         commit_file(d, "racy.txt", "aaaa\n");
         write(d / "racy.txt", "bbbb\n");  // same size, same second as the index
         write(d / "a/x.txt", "1\ntwo\n3\n");
         write(d / "a0/new.txt", "n\n");
         // One top-level name now stands for a file in the index and a folder on disk; d2f below
         // is the opposite. Both sides belong to the same name, so a split has to give them to the
         // same part.
         fs::remove(d / "f2d");
         write(d / "f2d/inner.txt", "i\n");
         fs::remove_all(d / "d2f");
         write(d / "d2f", "now a file\n");
         // Takes the files out of the index and off the disk. The name is then found in HEAD
         // alone, and a split that collected names from the index and the disk would miss its
         // staged deletion.
         run_git(d, {"rm", "-r", "-q", "gone"});
         fs::permissions(d / "exec.sh", fs::perms::owner_exec, fs::perm_options::add);
         run_git(d, {"update-index", "--skip-worktree", "sw.txt"});
         write(d / "sw.txt", "s\nchanged\n");
         write(d / "ign/x", "x\n");
         write(d / "top.log", "l\n");
         write(d / "keep.log", "k\n");
         // A folder with its own .git is not entered like a plain untracked folder. The file
         // written into it below makes a difference visible if a scan does enter it.
         init_repo(d / "nested");
         write(d / "nested/n.txt", "n\n");
         fs::create_directory_symlink("a", d / "link");
         write(d / "staged.txt", "s\n");
         run_git(d, {"add", "staged.txt"});
         write(d / "staged.txt", "s\nt\n");
         write(d / "u.txt", "1\n2\n3\n");
       }},
      {"submodule and conflict",
       [&](const fs::path& d) {
         // The library repository lies beside the tested one, not inside it, where it would appear
         // as an untracked folder.
         auto lib = init_repo(d.parent_path() / (d.filename().string() + "-lib"));
         commit_file(lib, "lib.txt", "l\n");
         init_repo(d);
         commit_file(d, "c.txt", "base\n");
         run_git(d, {"submodule", "add", "-q", lib.string(), "sub"});
         run_git(d, {"commit", "-q", "-m", "sub"});
         write(d / "sub/lib.txt", "l\nchanged\n");
         run_git(d, {"checkout", "-q", "-b", "other"});
         commit_file(d, "c.txt", "theirs\n");
         run_git(d, {"checkout", "-q", "main"});
         commit_file(d, "c.txt", "ours\n");
         git_cli(d, {"merge", "-q", "other"});  // fails with the conflict
         write(d / "z.txt", "z\n");
       }},
      {"a top-level name with a space",
       [&](const fs::path& d) {
         init_repo(d);
         write(d / "my dir/a.txt", "a\n");
         commit_file(d, "b.txt", "b\n");
         write(d / "my dir/a.txt", "a\nb\n");
         write(d / "b.txt", "");
         write(d / "my dir/u.txt", "u\n");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = dir / c.name;
    c.make(repo);
    auto oracle = git_oracle(repo);
    std::string one_scan;
    // The unspread pass has to run first, because it stores the text that the spread pass is
    // compared with.
    for (bool spread : {false, true}) {
      SCOPED_TRACE(spread ? "spread" : "one thread");
      SpreadAlways guard(spread);
      auto status = git::read_status(repo.string());
      ASSERT_TRUE(status) << status.error();
      // The counts are the one scan's; git counts a dirty submodule differently.
      EXPECT_EQ(words_of(status->staged), words_of(oracle.staged)) << describe(oracle.staged);
      EXPECT_EQ(words_of(status->unstaged), words_of(oracle.unstaged)) << describe(oracle.unstaged);
      EXPECT_EQ(paths_of(status->untracked), paths_of(oracle.untracked));
      if (!spread) one_scan = git::to_json(*status).dump();
      else EXPECT_EQ(git::to_json(*status).dump(), one_scan);
    }
  }
}

// The walk of the tracked files against the library's own scan of the same
// tree: a shape the walk takes must answer byte for byte what the library's
// scan answers, and a shape it cannot take must be left to the library.
TEST(GitStatus, WalkedTreeAnswersAsTheLibrary) {
  // Here the oracle is the library's own scan, not git. Each repository is read once with the walk
  // switched off, then twice with it on. The answers must be equal, and two counters show whether
  // the walk gave the answer or left it to the library; without them a walk that always gave up
  // would pass.
  ScratchDir dir("git-status-walk");
  // A committed tree of a few shapes, each case changing it.
  auto base = [&](const fs::path& d) {
    init_repo(d);
    write(d / "a/one.txt", "1\n2\n");
    write(d / "a/b/two.txt", "2\n");
    write(d / "a.txt", "a\n");
    write(d / "run.sh", "echo\n");
    write(d / "same.txt", "aaaa\n");
    write(d / "touched.txt", "t\n");
    write(d / "gone/deep/g.txt", "g\n");
    write(d / "gone.txt", "x\n");
    fs::create_symlink("a.txt", d / "link");
    commit_file(d, "k.txt", "k\n");
  };
  // Leaves a socket file in the tree. Closing the descriptor does not remove the name that bind
  // created, so the entry is still there when the status is read.
  auto socket_at = [](const fs::path& file) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, and the structure was zeroed before, so the path
    // is ended by a NUL even if it had to be cut.
    std::strncpy(address.sun_path, file.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << file;
    ::close(fd);
  };
  struct Case {
    std::string name;
    bool walked;  // whether the walk answers, or leaves the scan to the library
    std::function<void(const fs::path&)> make;
    int left_to_library = -1;  // unindexed names the walk leaves to the library's narrowed scan; -1: not checked
  };
  // Root passes the permission check on a folder with no rights, so for root the walk can read it
  // and answers. For another user the folder cannot be opened and the scan goes to the library.
  const bool root = ::geteuid() == 0;
  std::vector<Case> cases = {
      {"modified, deleted, touched and racily clean", true,
       [&](const fs::path& d) {
         base(d);
         write(d / "a/one.txt", "1\n2\n3\n");
         write(d / "same.txt", "bbbb\n");  // same size, in the index file's tick
         write(d / "touched.txt", "t\n");   // new times, same bytes
         fs::remove_all(d / "gone");
         fs::remove(d / "gone.txt");
       }},
      {"modes, one only group-executable", true,
       [&](const fs::path& d) {
         base(d);
         fs::permissions(d / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
         // Git records a file as executable by the owner's bit, so this change must not give a
         // row, while the one on run.sh above must.
         fs::permissions(d / "a.txt", fs::perms::group_exec, fs::perm_options::add);
       }},
      {"modes not trusted", true,
       [&](const fs::path& d) {
         base(d);
         run_git(d, {"config", "core.filemode", "false"});
         fs::permissions(d / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
         write(d / "a.txt", "changed\n");
       }},
      {"links retargeted, to a folder, dangling", true,
       [&](const fs::path& d) {
         base(d);
         fs::remove(d / "link");
         // Both targets have five bytes, so the size of the link says nothing and its target has
         // to be read to see the change.
         fs::create_symlink("k.txt", d / "link");  // the same length
         fs::create_directory_symlink("a", d / "to-folder");
         fs::create_symlink("nowhere", d / "a/dangling");
       }},
      {"untracked shapes", true,
       [&](const fs::path& d) {
         base(d);
         write(d / "a/b/new.txt", "n\n");
         write(d / "new/deep/er/x.txt", "x\n");
         write(d / "new/y.txt", "y\n");
         // Git knows files, not folders, so a folder tree without a file in it gives no row.
         fs::create_directories(d / "empty/inside");
         write(d / "a-b", "u\n");  // sorts between "a" and "a/"
         ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
         ASSERT_EQ(::mkfifo((d / "new/fifo").c_str(), 0644), 0);
         socket_at(d / "a/sock");
         init_repo(d / "nested");
         write(d / "nested/n.txt", "n\n");
         init_repo(d / "new/inner");
       },
       0},
      {"ignore rules this reader takes", true,
       [&](const fs::path& d) {
         base(d);
         write(d / ".gitignore", "# kinds of rule\n\n*.log\nbuild/\n/top-only\n*.t?p\nsrc/gen/\ndoc/*.html\n");
         write(d / "a/.gitignore", "local\nz*/\n");
         write(d / ".git/info/exclude", "excluded.txt\n");
         for (auto* f : {"x.log", "a/y.log", "a/z.tmp", "a/z.tmmp", "build/out.o", "a/build/o", "top-only",
                         "a/top-only", "excluded.txt", "a/excluded.txt", "new/build", "src/gen/x.c", "src/gen.c",
                         "doc/a.html", "doc/sub/b.html", "a/local", "a/b/local", "a/zeta/f", "a/b/zed/f", "zz/f",
                         "new/deep/x.log", "new/deep/keep.txt"})
           write(d / f, "i\n");
       },
       3},  // src, a/zeta, a/b/zed: folders the library's two judgements (by path, by name) part on
      {"a rule that takes a tracked folder", true,
       [&](const fs::path& d) {
         base(d);
         // Ignore rules concern untracked paths. The files of a/ that are in the index stay
         // tracked although their folder now matches, so the walk cannot skip the folder.
         write(d / ".gitignore", "a/\n");
         write(d / "a/new.txt", "n\n");
         write(d / "u.txt", "u\n");
       },
       3},
      {"negations left to the library", true,
       [&](const fs::path& d) {
         base(d);
         write(d / "cache/kept.txt", "k\n");
         // Added and committed before the rule "cache/" exists, because git add refuses an ignored
         // path. Afterwards a tracked file sits in an ignored folder, next to the ignored
         // cache/new.txt.
         run_git(d, {"add", "cache/kept.txt"});
         run_git(d, {"commit", "-q", "-m", "cache"});
         // A negated rule does not make the walk give up as a whole. It still answers for the
         // tracked files, which is why the case is marked true, and just the names it cannot judge
         // go to the library.
         write(d / ".gitignore", "*.log\nbuild/\n/top-only\n!keep.log\ncache/\n");
         write(d / "a/.gitignore", "*.tmp\n!b/two.tmp\n");
         write(d / ".git/info/exclude", "excluded.txt\n");
         for (auto* f : {"x.log", "keep.log", "a/y.log", "a/z.tmp", "a/b/two.tmp", "build/out.o", "a/build/o",
                         "top-only", "a/top-only", "excluded.txt", "a/excluded.txt", "cache/new.txt", "new/build"})
           write(d / f, "i\n");
       }},
      {"a global ignore file", true,
       [&](const fs::path& d) {
         base(d);
         // Placed beside the repository and named after it, so that it is no untracked file there
         // and does not clash with those of other cases.
         write(d.parent_path() / (d.filename().string() + "-ignore"), "*.global\n");
         run_git(d, {"config", "core.excludesFile", (d.parent_path() / (d.filename().string() + "-ignore")).string()});
         write(d / "a/x.global", "g\n");
         write(d / "x.txt", "x\n");
       }},
      {"staged changes", true,
       [&](const fs::path& d) {
         base(d);
         write(d / "staged.txt", "s\n");
         write(d / "a/one.txt", "1\n2\nthree\n");
         run_git(d, {"add", "staged.txt", "a/one.txt"});
         // a/one.txt now differs between HEAD and index and again between index and disk, so it
         // needs a row in both lists with its own counts in each.
         write(d / "a/one.txt", "1\n");
         run_git(d, {"rm", "-q", "--cached", "a.txt"});
         run_git(d, {"rm", "-q", "gone.txt"});
       }},
      {"unborn branch", true,
       [&](const fs::path& d) {
         // Does not start from base, since base makes a commit and this case needs a HEAD that
         // points to no commit yet.
         init_repo(d);
         write(d / "a/x.txt", "x\n");
         write(d / "y.txt", "y\n");
         run_git(d, {"add", "."});
         write(d / "y.txt", "y\ny\n");
         write(d / "u.txt", "u\n");
       }},
      {"an unreadable tracked folder", root,
       [&](const fs::path& d) {
         base(d);
         write(d / "a/b/two.txt", "two\n");
         // Has to come after the write into the folder, which an ordinary user could no longer do.
         // The loop gives the rights back once the case has been read.
         fs::permissions(d / "a/b", fs::perms::none);
       }},
      {"untracked names with spaces", true,
       [&](const fs::path& d) {
         base(d);
         write(d / "a/sp ace.txt", "s\n");
         write(d / "sp ace/x.txt", "x\n");
       }},
      // Rules this reader does not take leave those names to the library's
      // scan narrowed to them; one of these it could not name as a pathspec.
      {"rules left to the library", true,
       [&](const fs::path& d) {
         base(d);
         // The bracket takes x.txt and y.txt in a/ and below. a/z.txt, a/b/w.txt and top.txt stay
         // untracked, so the library's narrowed scan has to return some of the names it is given
         // and drop others.
         write(d / "a/.gitignore", "[xy].txt\n");
         for (auto* f : {"a/x.txt", "a/z.txt", "a/b/y.txt", "a/b/w.txt", "top.txt"}) write(d / f, "u\n");
       }},
      {"a name the narrowed scan could not take", false,
       [&](const fs::path& d) {
         base(d);
         write(d / "a/.gitignore", "\\#lit\n");
         write(d / "a/sp ace.txt", "s\n");
       }},
      {"a conflict", false,
       [&](const fs::path& d) {
         base(d);
         run_git(d, {"checkout", "-q", "-b", "other"});
         commit_file(d, "k.txt", "theirs\n");
         run_git(d, {"checkout", "-q", "main"});
         commit_file(d, "k.txt", "ours\n");
         git_cli(d, {"merge", "-q", "other"});
       }},
      {"a submodule", false,
       [&](const fs::path& d) {
         auto lib = init_repo(d.parent_path() / (d.filename().string() + "-lib"));
         commit_file(lib, "lib.txt", "l\n");
         base(d);
         run_git(d, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "sub"});
         run_git(d, {"commit", "-q", "-m", "sub"});
       }},
      {"skip-worktree", false,
       [&](const fs::path& d) {
         base(d);
         // The index entry now says that the disk is not to be looked at. From here on most cases
         // are ones where comparing the file with its entry is not enough for the answer, and the
         // walk has to leave the whole scan to the library.
         run_git(d, {"update-index", "--skip-worktree", "a.txt"});
         write(d / "a.txt", "hidden\n");
       }},
      {"assume-unchanged", false,
       [&](const fs::path& d) {
         base(d);
         run_git(d, {"update-index", "--assume-unchanged", "a.txt"});
         write(d / "a.txt", "hidden\n");
       }},
      {"intent to add", false,
       [&](const fs::path& d) {
         base(d);
         write(d / "later.txt", "l\n");
         // The entry is in the index without its content, so neither "staged" nor "untracked"
         // describes it in the usual way.
         run_git(d, {"add", "-N", "later.txt"});
       }},
      {"a file become a folder", false,
       [&](const fs::path& d) {
         base(d);
         fs::remove(d / "gone.txt");
         write(d / "gone.txt/inner", "i\n");
       }},
      {"a folder become a file", false,
       [&](const fs::path& d) {
         base(d);
         fs::remove_all(d / "gone");
         write(d / "gone", "now a file\n");
       }},
      {"a file become a link", false,
       [&](const fs::path& d) {
         base(d);
         fs::remove(d / "a.txt");
         fs::create_symlink("k.txt", d / "a.txt");
       }},
      {"a folder become a link to a folder", false,
       [&](const fs::path& d) {
         base(d);
         fs::remove_all(d / "a/b");
         // The target is relative to a/, so it leads to the existing folder gone/deep at the root.
         // A walk that followed links would see an ordinary folder here and miss that a/b itself
         // is no longer one.
         fs::create_directory_symlink("../gone/deep", d / "a/b");
       }},
      {"a FIFO where a file was", false,
       [&](const fs::path& d) {
         base(d);
         fs::remove(d / "gone.txt");
         ASSERT_EQ(::mkfifo((d / "gone.txt").c_str(), 0644), 0);
       }},
      {"a repository inside a tracked folder", false,
       [&](const fs::path& d) {
         base(d);
         init_repo(d / "a");
       }},
      {"case-insensitive", false,
       [&](const fs::path& d) {
         base(d);
         run_git(d, {"config", "core.ignorecase", "true"});
         // The index holds a.txt, and with this setting both spellings name the same entry, so
         // looking names up byte by byte would be wrong.
         write(d / "A.TXT", "A\n");
       }},
      {"no links", false,
       [&](const fs::path& d) {
         base(d);
         run_git(d, {"config", "core.symlinks", "false"});
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = dir / c.name;
    c.make(repo);
    git::testing::set_status_walk_tracked(false);
    auto library = git::read_status(repo.string());
    // Switched back on before the assertion, so that a failed read does not leave the walk off for
    // the tests that follow.
    git::testing::set_status_walk_tracked(true);
    ASSERT_TRUE(library) << library.error();
    for (bool spread : {false, true}) {
      SCOPED_TRACE(spread ? "spread" : "one thread");
      SpreadAlways guard(spread);
      // Both counters run on through the whole process, so their values before the call are kept
      // and the differences are checked.
      const int walks = git::testing::status_walks_answered(), left = git::testing::status_names_left_to_library();
      auto status = git::read_status(repo.string());
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(git::to_json(*status).dump(), git::to_json(*library).dump());
      EXPECT_EQ(git::testing::status_walks_answered() - walks, c.walked ? 1 : 0);
      if (c.left_to_library >= 0) {
        EXPECT_EQ(git::testing::status_names_left_to_library() - left, c.left_to_library);
      }
    }
    std::error_code ec;
    // Gives the owner access to the folder that one case closed, so that the scratch folder can be
    // cleared away. In cases without such a folder the call fails, and the error code takes that
    // failure instead of an exception.
    fs::permissions(repo / "a/b", fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

// Files made, removed and rewritten beside the walk while it runs: every
// call answers, and what did not change is answered as it is.
TEST(GitStatus, AWalkBesideChangingFiles) {
  // The fixed changes lie outside churn/ and are made before the thread starts. Whatever the scans
  // catch of the moving files, these rows have one right answer.
  ScratchDir dir("git-status-churn");
  const fs::path d = init_repo(dir / "r");
  write(d / "a/one.txt", "1\n");
  write(d / "gone.txt", "g\n");
  write(d / "churn/t.txt", "t\n");
  commit_file(d, "k.txt", "k\n");
  write(d / "a/one.txt", "1\n2\n");
  fs::remove(d / "gone.txt");
  write(d / "u.txt", "u\n");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop.load(); ++i) {
      // The forms with an error code are used for the removals because an exception that left the
      // thread's function would end the whole program.
      std::error_code ec;
      write(d / "churn" / ("f" + std::to_string(i % 20)), std::string(std::size_t(i % 7), 'x'));
      // Step 0 writes f0 and removes f10, step 10 writes f10 and removes f0, so a file lives for
      // ten steps. The folders below go faster: d0, made at step 0, is removed at step 3. A scan
      // can thus meet entries that vanish between being listed and being read.
      fs::remove(d / "churn" / ("f" + std::to_string((i + 10) % 20)), ec);
      write(d / "churn" / ("d" + std::to_string(i % 5)) / "x", "x\n");
      fs::remove_all(d / "churn" / ("d" + std::to_string((i + 2) % 5)), ec);
      // Even steps write two lines, odd steps the committed content, so this tracked file keeps
      // changing between modified and clean.
      write(d / "churn/t.txt", i % 2 ? "t\n" : "t\nt\n");
    }
  });
  SpreadAlways guard(true);
  for (int i = 0; i < 20; ++i) {
    auto status = git::read_status(d.string());
    ASSERT_TRUE(status) << status.error();
    // Rows below churn/ depend on timing and are dropped. What is left is compared in full, so a
    // lost row and an invented one both fail.
    std::vector<std::pair<std::string, std::string>> unstaged, untracked;
    for (auto& [path, word] : words_of(status->unstaged))
      if (!path.starts_with("churn/")) unstaged.emplace_back(path, word);
    for (auto& [path, word] : words_of(status->untracked))
      if (!path.starts_with("churn/")) untracked.emplace_back(path, word);
    EXPECT_EQ(unstaged, (std::vector<std::pair<std::string, std::string>>{{"a/one.txt", "modified"},
                                                                          {"gone.txt", "deleted"}}));
    EXPECT_EQ(untracked, (std::vector<std::pair<std::string, std::string>>{{"u.txt", "added"}}));
    EXPECT_TRUE(status->staged.empty());
  }
  // The thread has to be stopped and joined before the function ends, since it uses stop and d by
  // reference and would still be writing while the scratch folder is removed.
  stop.store(true);
  churn.join();
}

// While a spread status runs, the caller is held to one CPU (its helpers to
// the others), so that they do not take turns on one CPU of a busy machine;
// the caller has its own set back once the status answers.
TEST(GitStatus, CallerKeepsItsCpus) {
  ScratchDir dir("git-status-cpus");
  auto d = init_repo(dir / "r");
  commit_file(d, "a.txt", "a\n");
  write(d / "a.txt", "b\n");
  cpu_set_t before, during, after;
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof before, &before), 0);
  // Starts empty, so that a hook that was never called leaves a count of 0 and the last check
  // fails, not depending on leftover memory.
  CPU_ZERO(&during);
  // The hook reads the CPU set of the thread it runs on, in the middle of the scan, the one moment
  // when the narrowing can be seen from outside.
  git::testing::set_status_scan_hook(
      [&] { ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof during, &during), 0); });
  SpreadAlways guard(true);
  auto status = git::read_status(d.string());
  // The hook holds references to local variables, so it is taken out before the first assertion
  // that could leave the function.
  git::testing::set_status_scan_hook({});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(words_of(status->unstaged), (std::vector<std::pair<std::string, std::string>>{{"a.txt", "modified"}}));
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
  // On a machine or in a container with one CPU the set has one member in any case, and the check
  // would say nothing.
  if (CPU_COUNT(&before) > 1) {
    EXPECT_EQ(CPU_COUNT(&during), 1);
  }
}

// The index is kept from one call to the next: each call must see the index
// file as it is then, and the repository's settings as they are then.
TEST(GitStatus, AKeptIndexFollowsTheFileBetweenCalls) {
  ScratchDir dir("git-status-kept");
  SpreadAlways guard(true);  // keeps even a small index
  auto d = init_repo(dir / "r");
  auto other = init_repo(dir / "other");
  commit_file(other, "o.txt", "o\n");
  write(d / "a.txt", "aaaa\n");
  write(d / "b.txt", "b\n");
  write(d / "run.sh", "echo\n");
  commit_file(d, "dir/c.txt", "c\n");
  write(d / "a.txt", "bbbb\n");
  fs::permissions(d / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  // The steps build on each other and run in this order: each starts from the repository and the
  // kept index that the one before left. The first changes nothing and fills the kept index.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"first", [] {}},
      {"a change staged, the index file the same size", [&] { run_git(d, {"add", "a.txt"}); }},
      {"a mode staged alone", [&] { run_git(d, {"update-index", "--chmod=+x", "b.txt"}); }},
      {"taken out of the index", [&] { run_git(d, {"rm", "-q", "--cached", "dir/c.txt"}); }},
      {"another repository read between", [&] { ASSERT_TRUE(git::read_status(other.string())); }},
      {"modes no longer trusted", [&] { run_git(d, {"config", "core.filemode", "false"}); }},
      {"all unstaged again", [&] { run_git(d, {"reset", "-q"}); }},
      {"the index file removed", [&] { fs::remove(d / ".git" / "index"); }},
  };
  for (auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    auto oracle = git_oracle(d);
    auto status = git::read_status(d.string());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(rows_of(status->staged), oracle.staged) << describe(oracle.staged);
    EXPECT_EQ(rows_of(status->unstaged), oracle.unstaged) << describe(oracle.unstaged);
    EXPECT_EQ(paths_of(status->untracked), paths_of(oracle.untracked));
  }
}

// Enough files to count for the counts alone to be spread over threads, in
// a repository too small for its scan to be split.
TEST(GitStatus, ManyFilesCountedOnHelperThreads) {
  // There is no guard that forces spreading here, so the number of files has to bring in the
  // helper threads: 40 modified and 300 untracked ones.
  ScratchDir dir("git-status-counts");
  const fs::path d = init_repo(dir / "r");
  for (int i = 0; i < 40; ++i) write(d / "t" / (std::to_string(i) + ".txt"), "a\nb\n");
  commit_file(d, "k.txt", "k\n");
  std::map<std::string, long> lines;
  // The first line "a" turns into an empty line, "x" or "xx", and "c" is added at the end, so
  // every one of the 40 files counts 2 added and 1 deleted.
  for (int i = 0; i < 40; ++i) write(d / "t" / (std::to_string(i) + ".txt"), std::string(std::size_t(i % 3), 'x') + "\nb\nc\n");
  for (int i = 0; i < 300; ++i) {
    // Four folders take turns, so the order in which files are made is not the order in which they
    // are answered. A count handed to the wrong row would show, because neighbouring files differ
    // in length.
    std::string name = "u/" + std::to_string(i % 4) + "/" + std::to_string(i) + ".txt", text;
    for (int l = 0; l < i % 9; ++l) text += "line\n";
    // Holds for i = 7, 57, 107, 157, 207 and 257. These six have lines as well, 7 in the first, so
    // a counter that overlooked the NUL would answer 7 and not -1.
    if (i % 50 == 7) text += std::string("\0", 1);  // not counted
    write(d / name, text);
    lines[name] = i % 50 == 7 ? -1 : i % 9;
  }
  auto status = git::read_status(d.string());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(rows_of(status->unstaged), git_oracle(d).unstaged);
  ASSERT_EQ(status->untracked.size(), lines.size());
  for (auto& r : rows_of(status->untracked)) {
    EXPECT_EQ(r.additions, lines[r.path]) << r.path;
    EXPECT_EQ(r.deletions, lines[r.path] < 0 ? -1 : 0) << r.path;
  }
}

// Counts are kept between calls on the same tree. Each file here changes in
// a way that keeps its size (and, where it can, its modification time), or
// only its index blob changes, so only what else is compared tells.
TEST(GitStatus, KeptCountsFollowTheFiles) {
  // Each state is read twice in a row: once after the change, and once more on the same tree,
  // where kept counts may answer. All four answers must match counts worked out afresh.
  ScratchDir dir("git-status-kept-counts");
  SpreadAlways guard(true);  // counted on several threads
  const fs::path d = init_repo(dir / "r");
  commit_file(d, "t/in-place.txt", "a\n");
  commit_file(d, "t/staged.txt", "a\n");
  write(d / "t" / "in-place.txt", "a\nb\n");
  write(d / "t" / "staged.txt", "a\nb\n");
  struct Case {
    const char* name;
    std::string before, after;
    // Renaming puts another inode under the old name, while rewriting keeps the inode. Both ways
    // have to be noticed.
    bool renamed_over;  // else rewritten in place
  };
  // Before and after have equal sizes in every row. in-place.txt has 4 bytes and goes from 2 lines
  // to 1, renamed-over.txt has 6 bytes and goes from 3 to 1. The two NUL rows change between
  // counted and not counted, and same.txt is the control whose count must stay.
  const Case cases[] = {
      {"same.txt", "a\nb\n", "a\nb\n", false},
      {"in-place.txt", "a\nb\n", "abc\n", false},
      {"renamed-over.txt", "a\nb\nc\n", "abcdef", true},
      {"nul-then-text.txt", std::string("ab\0\n", 4), "a\nb\n", false},
      {"text-then-nul.txt", "a\nb\n", std::string("a\0b\n", 4), false},
  };
  for (auto& c : cases) write(d / "u" / c.name, c.before);
  // Old enough for the counts to be kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  auto check = [&](bool after) {
    auto status = git::read_status(d.string());
    ASSERT_TRUE(status) << status.error();
    auto oracle = git_oracle(d);
    EXPECT_EQ(rows_of(status->unstaged), oracle.unstaged) << describe(oracle.unstaged);
    std::map<std::string, long> counts, expected;
    for (auto& r : rows_of(status->untracked)) counts[r.path] = r.additions;
    for (auto& c : cases) {
      const std::string& text = after ? c.after : c.before;
      // The number of newlines, plus one for a last line that has none: "abcdef" gives 0 + 1 = 1,
      // "a\nb\n" gives 2 + 0 = 2, and an empty text gives 0.
      long lines = long(std::count(text.begin(), text.end(), '\n')) + (!text.empty() && text.back() != '\n');
      expected[std::string("u/") + c.name] = text.find('\0') != std::string::npos ? -1 : lines;
    }
    EXPECT_EQ(counts, expected);
  };
  check(false);
  check(false);
  for (auto& c : cases) {
    const fs::path file = d / "u" / c.name;
    // Taken before the change and put back after it. With size and modification time equal, a kept
    // count has to be tied to something else, such as the inode or the change time, which a
    // program cannot set back this way.
    const auto mtime = fs::last_write_time(file);
    if (c.renamed_over) {
      // Written under another name in the same tree and then moved, so "next" is gone again before
      // the status is read and gives no row of its own.
      write(d / "next", c.after);
      fs::last_write_time(d / "next", mtime);
      fs::rename(d / "next", file);
    } else {
      write(file, c.after);
      fs::last_write_time(file, mtime);
    }
  }
  const auto mtime = fs::last_write_time(d / "t" / "in-place.txt");
  // Against the committed "a\n" the file goes from 1 added and 0 deleted to 2 added and 1 deleted,
  // again with 4 bytes and the old time.
  write(d / "t" / "in-place.txt", "b\nc\n");
  fs::last_write_time(d / "t" / "in-place.txt", mtime);
  // The file stays, the blob it is compared with changes.
  write(d / "blob.txt", "x\ny\nz\n");
  // Stores the content as an object without entering it in the index. The file is just a vehicle
  // and is removed at once, so that it is not counted as untracked.
  std::string blob = run_git(d, {"hash-object", "-w", "blob.txt"});
  fs::remove(d / "blob.txt");
  // The command's output ends with a newline, which has to go before the hash is set into the
  // middle of an argument.
  blob.erase(blob.find_last_not_of('\n') + 1);
  // Points the entry at the new blob and leaves the file on disk alone. Against "x\ny\nz\n" its
  // two lines now count 2 added and 3 deleted where they were 1 and 0, so a kept count has to
  // depend on the blob as well as on the file.
  run_git(d, {"update-index", "--cacheinfo", "100644," + blob + ",t/staged.txt"});
  check(true);
  check(true);
}

// The oracle's git runs with conversion off; here git is asked with it on.
TEST(GitStatus, ConvertedLineEndingsCountAsGitCountsThem) {
  ScratchDir dir("git-status-crlf");
  const fs::path d = init_repo(dir / "r");
  run_git(d, {"config", "core.autocrlf", "true"});
  write(d / "w.txt", "a\nb\n");
  commit_file(d, "k.txt", "k\n");
  // Each CRLF turns into LF before the comparison, which leaves one new line, "c". Compared as raw
  // bytes, all lines would differ and the counts would be 3 and 2.
  write(d / "w.txt", "a\r\nb\r\nc\r\n");
  auto status = git::read_status(d.string());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(rows_of(status->unstaged), (std::vector<Row>{{"w.txt", "modified", 1, 0}}));
  EXPECT_EQ(run_git(d, {"-c", "core.autocrlf=true", "diff", "--numstat"}), "1\t0\tw.txt\n");
}

TEST(GitStatus, AheadBehindAgainstABareOrigin) {
  // One commit is shared by all three repositories. After the clone, seed pushes one more and work
  // makes two of its own, so work ends 2 ahead and 1 behind.
  ScratchDir dir("git-ahead");
  auto origin = dir / "origin.git";
  fs::create_directories(origin);
  run_git(origin, {"init", "-q", "--bare"});
  auto seed = init_repo(dir / "seed");
  commit_file(seed, "a", "a\n");
  run_git(seed, {"push", "-q", origin.string(), "main"});
  run_git(dir.path(), {"clone", "-q", origin.string(), "work"});
  auto work = dir / "work";
  commit_file(seed, "theirs", "t\n");
  run_git(seed, {"push", "-q", origin.string(), "main"});
  // Moves work's picture of the origin and not its own branch. Without it the commit pushed
  // meanwhile would be unknown here and behind would be 0.
  run_git(work, {"fetch", "-q"});
  commit_file(work, "one", "1\n");
  commit_file(work, "two", "2\n");

  auto s = git::read_status(work.string());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->ahead, 2u);
  EXPECT_EQ(s->behind, 1u);
  auto json = git::to_json(*s);
  // The whole text is compared, which also fixes the order of the keys and that empty lists are
  // written out.
  EXPECT_EQ(json.dump(), R"({"branch":"main","staged":[],"unstaged":[],"untracked":[],"ahead":2,"behind":1})");

  // The new branch starts at the same commit but has no upstream. Having nothing to compare with
  // is answered by absent counts, and the JSON leaves the keys out, so a reader can tell it from
  // being level at 0 and 0.
  run_git(work, {"checkout", "-q", "-b", "local"});
  s = git::read_status(work.string());
  EXPECT_EQ(s->branch, "local");
  EXPECT_FALSE(s->ahead || s->behind);
  EXPECT_FALSE(git::to_json(*s).contains("ahead"));

  run_git(work, {"checkout", "-q", "--detach", "main"});
  s = git::read_status(work.string());
  EXPECT_EQ(s->branch, "HEAD");
  EXPECT_FALSE(s->ahead || s->behind);

  // A bare repository cannot be scanned; outside any repository there is none.
  auto bare = git::read_status(origin.string());
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().ends_with("; class=Repository (6); code=BareRepo (-8)")) << bare.error();
  // As with the lookup error further up: a message of the library's own has to stand before the
  // suffix.
  EXPECT_GT(bare.error().size(), std::string_view("; class=Repository (6); code=BareRepo (-8)").size());
  OutsideDir outside;
  EXPECT_EQ(git::read_status(outside.path().string()).error(), "NOT_A_REPO");
  // A std::string can carry the NUL, a C path cannot: passed on as it is, it would be read as "a"
  // and name another folder. Such a path is answered like one outside any repository.
  EXPECT_EQ(git::read_status(std::string("a\0b", 3)).error(), "NOT_A_REPO");
}

TEST(GitSummaries, RootsOnlyInTheCallersOrder) {
  ScratchDir dir("git-summary");
  // Ends with three modified files and one staged new one, which makes changed 4, and with u1 and
  // sub/u2, which makes untracked 2.
  auto root = init_repo(dir / "root");
  for (auto n : {"m1", "m2", "m3"}) write(root / n, "x\n");
  commit_file(root, "sub/keep", "k\n");
  for (auto n : {"m1", "m2", "m3"}) write(root / n, "y\n");
  write(root / "staged", "s\n");
  run_git(root, {"add", "staged"});
  write(root / "u1", "u\n");
  write(root / "sub/u2", "u\n");
  // The linked tree is a fresh checkout of HEAD, so it is clean. None of the changes made in root
  // may show in its row, although both share one object store.
  run_git(root, {"worktree", "add", "-q", (dir / "linked").string()});
  // In a linked worktree .git is a file that points to the real folder. This makes sure the case
  // tests that form, which must count as a root as well.
  ASSERT_TRUE(fs::is_regular_file(dir / "linked/.git"));

  // Five paths, three rows: sub lies inside a repository but is not its root, and "nothing" does
  // not exist, so both drop out. root is given twice and answered twice, in the places the caller
  // chose.
  auto paths = std::vector<std::string>{root.string(), (root / "sub").string(), (dir / "linked").string(),
                                        root.string(), (dir / "nothing").string()};
  auto rows = git::collect_repository_summaries(paths, admit_all());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(git::to_json(rows[0]).dump(),
            R"({"path":")" + root.string() + R"(","branch":"main","changed":4,"untracked":2})");
  EXPECT_EQ(rows[1].path, (dir / "linked").string());
  EXPECT_EQ(rows[1].changed + rows[1].untracked, 0u);
  EXPECT_EQ(rows[2].path, root.string());
  EXPECT_TRUE(git::collect_repository_summaries({}, admit_all()).empty());

  // A refused folder gives no row; the admitted path is worked on, the caller's text answered.
  auto admit = [&](const std::string& p) -> util::Result<fs::path> {
    if (p == "alias") return root;
    return util::fail("refused");
  };
  rows = git::collect_repository_summaries({"elsewhere", "alias"}, admit);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "alias");
  EXPECT_EQ(rows[0].changed, 4u);
}

}  // namespace
