// git_diff against real repositories, with git's own patch as the oracle of
// the line structure, and the 2 MiB cut from a fixture sized in the test.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "git/diff.hpp"

namespace {

using namespace gittest;
using testing_support::ScratchDir;

std::string diff(const fs::path& repo, const std::string& file, bool staged) {
  auto text = git::collect_diff(repo.string(), file, staged);
  EXPECT_TRUE(text) << text.error();
  return text.value_or("<failed>");
}

std::size_t line_count(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(GitDiff, PathspecsAndModes) {
  ScratchDir dir("git-diff");
  auto r = init_repo(dir / "r");
  write(r / "docs/guide.md", "one\ntwo\n");
  write(r / "other.txt", "o\n");
  write(r / ".gitignore", "*.log\n");
  commit_file(r, "keep", "k\n");
  EXPECT_EQ(diff(r, "", false), "");
  EXPECT_EQ(diff(r, "", true), "");

  write(r / "docs/guide.md", "one\n2\n");
  write(r / "other.txt", "o2\n");
  write(r / "fresh/deeper/new.txt", "n1\nn2\n");
  write(r / "noise.log", "ignored\n");
  write(r / "blob.bin", std::string("\0\1\2\3", 4));

  auto whole = diff(r, "", false);
  EXPECT_NE(whole.find("+++ b/fresh/deeper/new.txt\n"), std::string::npos) << whole;
  EXPECT_NE(whole.find("+n1\n+n2\n"), std::string::npos);
  EXPECT_EQ(whole.find("noise.log"), std::string::npos);
  EXPECT_NE(whole.find("Binary files /dev/null and b/blob.bin differ\n"), std::string::npos) << whole;
  EXPECT_EQ(diff(r, "noise.log", false), "");

  auto guide = diff(r, "docs/guide.md", false);
  EXPECT_TRUE(guide.starts_with("diff --git a/docs/guide.md b/docs/guide.md\n")) << guide;
  EXPECT_NE(guide.find("@@ -1,2 +1,2 @@\n one\n-two\n+2\n"), std::string::npos) << guide;
  EXPECT_EQ(guide.find("other.txt"), std::string::npos);
  EXPECT_EQ(diff(r, "docs", false), guide);
  EXPECT_EQ(diff(r, "docs\\guide.md", false), guide);
  // The same lines as git prints.
  EXPECT_EQ(line_count(guide), line_count(run_git(r, {"diff", "--no-color", "--", "docs/guide.md"})));

  run_git(r, {"add", "blob.bin"});
  write(r / "blob.bin", std::string("\0\1\2\4", 4));
  run_git(r, {"commit", "-q", "-m", "bin", "--", "blob.bin"});
  write(r / "blob.bin", std::string("\0\x09", 2));
  EXPECT_NE(diff(r, "blob.bin", false).find("Binary files a/blob.bin and b/blob.bin differ\n"), std::string::npos);

  EXPECT_EQ(git::collect_diff(r.string(), std::string("a\0b", 3), false).error(), git::kNulInText);
  OutsideDir outside;
  EXPECT_EQ(git::collect_diff(outside.path().string(), "", false).error(), "NOT_A_REPO");
}

TEST(GitDiff, StagedInAnUnbornRepository) {
  ScratchDir dir("git-diff-unborn");
  auto r = init_repo(dir / "r");
  write(r / "a.txt", "1\n2\n");
  write(r / "b/c.txt", "3\n");
  run_git(r, {"add", "."});
  auto text = diff(r, "", true);
  EXPECT_NE(text.find("new file mode 100644\n"), std::string::npos) << text;
  EXPECT_NE(text.find("+1\n+2\n"), std::string::npos);
  EXPECT_NE(text.find("+++ b/b/c.txt\n"), std::string::npos);
  EXPECT_EQ(line_count(text), line_count(run_git(r, {"diff", "--cached", "--no-color"})));
  EXPECT_EQ(diff(r, "", false), "");
}

// A plain path reads only its own entries of the index file; a pattern the
// library's whole index. Both must give one patch for every kind of change,
// staged or not.
TEST(GitDiff, OnePathAsThePatternNamingIt) {
  ScratchDir dir("git-diff-one-path");
  auto r = init_repo(dir / "r");
  for (auto [name, content] : {std::pair{"mod.txt", "a\nb\n"}, {"staged.txt", "s\n"}, {"gone.txt", "g\n"},
                                {"exec.sh", "echo\n"}, {"dir/sub/in.txt", "1\n2\n"}, {"dir/other.txt", "o\n"}})
    write(r / name, content);
  fs::create_symlink("mod.txt", r / "link");
  commit_file(r, "keep", "k\n");
  write(r / "mod.txt", "a\nB\n");
  write(r / "staged.txt", "s2\n");
  run_git(r, {"add", "staged.txt"});
  write(r / "staged.txt", "s3\n");
  fs::remove(r / "gone.txt");
  fs::permissions(r / "exec.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::remove(r / "link");
  fs::create_symlink("staged.txt", r / "link");
  write(r / "dir/sub/in.txt", "1\n2\n3\n");
  write(r / "new/deep/u.txt", "u\n");
  const std::pair<const char*, const char*> cases[] = {
      {"mod.txt", "mo?.txt"},       {"staged.txt", "stage?.txt"}, {"gone.txt", "gon?.txt"},
      {"exec.sh", "exe?.sh"},       {"link", "lin?"},             {"dir/sub/in.txt", "dir/sub/i?.txt"},
      {"new/deep/u.txt", "new/deep/?.txt"}, {"absent.txt", "absen?.txt"},
  };
  for (auto [path, pattern] : cases)
    for (bool staged : {false, true}) {
      auto text = diff(r, path, staged);
      EXPECT_EQ(text, diff(r, pattern, staged)) << path << (staged ? " staged" : "");
      const bool changed = std::string_view(path) != "absent.txt" && (!staged || std::string_view(path) == "staged.txt");
      EXPECT_EQ(text.empty(), !changed) << path << (staged ? " staged" : "") << "\n" << text;
    }
  // A folder takes what is under it, and git prints as many lines.
  EXPECT_EQ(line_count(diff(r, "dir", false)), line_count(run_git(r, {"diff", "--no-color", "--", "dir"})));
  EXPECT_NE(diff(r, "dir", false).find("+3\n"), std::string::npos);
}

// A file whose stat data still matches its entry, though its content changed
// in the tick the index was written in (here: a time no older than the index
// file's), is compared by content; and attributes kept only in the index
// still apply to a path below them.
TEST(GitDiff, OnePathRacyEntryAndIndexAttributes) {
  ScratchDir dir("git-diff-racy");
  auto r = init_repo(dir / "r");
  run_git(r, {"config", "core.trustctime", "false"});
  write(r / "sub/.gitattributes", "*.dat -diff\n");
  write(r / "sub/x/a.dat", "one\n");
  commit_file(r, "keep", "k\n");
  fs::remove(r / "sub/.gitattributes");
  write(r / "sub/x/a.dat", "two\n");
  const auto binary = diff(r, "sub/x/a.dat", false);
  EXPECT_NE(binary.find("Binary files a/sub/x/a.dat and b/sub/x/a.dat differ\n"), std::string::npos) << binary;
  EXPECT_EQ(binary, diff(r, "sub/x/?.dat", false));

  // Staged at a time older than the index file, so git keeps the entry's
  // size; then the index file is given the entry's time, and the content is
  // changed under the same size and time.
  const auto file = r / "racy.txt";
  const struct timespec at[2] = {{std::time(nullptr) - 100, 0}, {std::time(nullptr) - 100, 0}};
  write(file, "aaaa\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), at, 0), 0);
  run_git(r, {"add", "racy.txt"});
  ASSERT_EQ(::utimensat(AT_FDCWD, (r / ".git/index").c_str(), at, 0), 0);
  write(file, "bbbb\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), at, 0), 0);
  const auto racy = diff(r, "racy.txt", false);
  EXPECT_NE(racy.find("-aaaa\n+bbbb\n"), std::string::npos) << racy;
  EXPECT_EQ(racy, diff(r, "rac?.txt", false));
}

// Content that is not UTF-8 keeps its line ends: git and we print as many lines.
TEST(GitDiff, Latin1KeepsItsLineStructure) {
  ScratchDir dir("git-diff-latin1");
  auto r = init_repo(dir / "r");
  commit_file(r, "l1.txt", "caf\xe9\nna\xefve\nplain\n");
  write(r / "l1.txt", "caf\xe9 au lait\nna\xefve\nplain\n\xff\xfe\n");
  auto text = diff(r, "", false);
  EXPECT_EQ(line_count(text), line_count(run_git(r, {"diff", "--no-color"}))) << text;
  EXPECT_NE(text.find("-caf\xef\xbf\xbd\n+caf\xef\xbf\xbd au lait\n"), std::string::npos) << text;
  EXPECT_NE(text.find("+\xef\xbf\xbd\xef\xbf\xbd\n"), std::string::npos);
}

// An untracked file of `lines` lines of 100 bytes plus a last line of `last`
// bytes (and its line feed unless `no_final_newline`).
void untracked_file(const fs::path& file, int lines, std::size_t last, bool final_newline = true) {
  std::string content;
  content.reserve(static_cast<std::size_t>(lines) * 101 + last + 1);
  for (int i = 0; i < lines; ++i) content += std::string(100, 'a') + "\n";
  content += std::string(last, 'z');
  if (final_newline) content += "\n";
  write(file, content);
}

TEST(GitDiff, CutAtTwoMebibytes) {
  ScratchDir dir("git-diff-cut");
  auto r = init_repo(dir / "r");
  commit_file(r, "keep", "k\n");
  constexpr int kLines = 20'550;
  // The patch of N lines is a fixed header (its length depends only on the
  // count of lines) plus every line with its "+": probe the header once.
  untracked_file(r / "big.txt", kLines, 1);
  auto probe = diff(r, "", false);
  ASSERT_LT(probe.size(), git::MAX_DIFF_TEXT_BYTES);
  std::size_t header = probe.size() - std::size_t(kLines) * 102 - 3;
  const std::size_t max = git::MAX_DIFF_TEXT_BYTES;
  // The last piece is "+" + last bytes + "\n": text + content + 1 lands on max exactly.
  std::size_t last = max - header - std::size_t(kLines) * 102 - 2;
  ASSERT_GT(last, 0u);
  ASSERT_LT(last, 1100u);

  untracked_file(r / "big.txt", kLines, last);
  auto whole = diff(r, "", false);
  EXPECT_EQ(whole.size(), max);
  EXPECT_EQ(whole.find("diff truncated"), std::string::npos);
  EXPECT_TRUE(whole.ends_with(std::string(last, 'z') + "\n"));

  untracked_file(r / "big.txt", kLines, last + 1);
  auto cut = diff(r, "", false);
  std::string notice(git::kDiffTruncatedNotice);
  ASSERT_TRUE(cut.ends_with(notice));
  auto before = cut.substr(0, cut.size() - notice.size());
  EXPECT_EQ(before.size(), max - last - 2);  // everything but the last line, which ends in a line feed
  EXPECT_TRUE(before.ends_with(std::string(100, 'a') + "\n"));

  // Without a final line feed the marker line is a piece of its own; cut before
  // it, the text gets a line feed ahead of the notice.
  untracked_file(r / "big.txt", kLines, last, false);
  cut = diff(r, "", false);
  ASSERT_TRUE(cut.ends_with(notice)) << cut.substr(cut.size() - 200);
  before = cut.substr(0, cut.size() - notice.size());
  EXPECT_TRUE(before.ends_with(std::string(last, 'z') + "\n"));
  EXPECT_EQ(before.size(), max);  // max - 1 bytes of text, then the added line feed

  // A 3 MB file stops near the bound.
  untracked_file(r / "big.txt", 30'000, 10);
  cut = diff(r, "", false);
  ASSERT_TRUE(cut.ends_with(notice));
  EXPECT_LE(cut.size() - notice.size(), max);
  EXPECT_GT(cut.size() - notice.size(), max - 200);
}

}  // namespace
