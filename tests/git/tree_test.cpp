// File colours and the tree status over real repositories.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "git/args.hpp"
#include "git/tree.hpp"

namespace {

using namespace gittest;
using testing_support::ScratchDir;
using Colors = git::ColorMap;

// Each call builds its own StatusCache, so no scan result carries over from one case to the next.
// With `recurse` left false an untracked folder is coloured as a whole and its contents get no
// colour of their own.
Colors colors(const fs::path& folder, std::vector<std::string> names, bool recurse = false) {
  git::StatusCache cache(recurse);
  return git::folder_file_colors(folder, names, cache);
}

// A single repository holds every state at once and the table below only reads it. Files written
// before the commit form the tracked base, and later writes turn them into the states under test.
TEST(GitColors, EdgeCases) {
  ScratchDir dir("git-colors");
  auto r = init_repo(dir / "r");
  write(r / "src/main.rs", "fn main() {}\n");
  write(r / "src/a.rs", "a\n");
  write(r / "lib/b.rs", "b\n");
  write(r / "README.md", "readme\n");
  write(r / "mixed1/z_modified.txt", "z\n");
  write(r / "mixed2/a_modified.txt", "a\n");
  write(r / "gone/f.txt", "f\n");
  write(r / "skip.txt", "s\n");
  // The expected "modified" colours depend on this commit taking in the files written above as
  // well, not just `keep`. A file first written after this point is new to git.
  commit_file(r, "keep", "k\n");
  write(r / "src/main.rs", "fn main() { changed }\n");
  write(r / "src/a.rs", "a2\n");
  write(r / "lib/b.rs", "b2\n");
  write(r / "mixed1/a_new.txt", "new\n");  // its row comes before the modified one
  write(r / "mixed1/z_modified.txt", "z2\n");
  write(r / "mixed2/a_modified.txt", "a2\n");
  // The mirror of mixed1: here the modified path sorts before the untracked one. Together the two
  // folders show that the folder's colour does not depend on which row is met last.
  write(r / "mixed2/z_untracked.txt", "z\n");
  write(r / "staged_new.txt", "n\n");
  run_git(r, {"add", "staged_new.txt"});
  // Git tracks no folders, so after this the only trace of `gone` is the deleted path gone/f.txt.
  // The folder's colour has to come from that path's prefix.
  fs::remove(r / "gone/f.txt");
  write(r / "new/inner.txt", "i\n");
  write(r / "new/deeper/more.txt", "m\n");
  // Index-only change of a skip-worktree path gives no colour.
  write(r / "skip.txt", "s2\n");
  // The new text is staged first and the flag set afterwards, so the index entry differs from HEAD
  // while the path is marked skip-worktree.
  run_git(r, {"add", "skip.txt"});
  run_git(r, {"update-index", "--skip-worktree", "skip.txt"});
  run_git(r, {"worktree", "add", "-q", (r / "linked").string()});  // inside the tree: untracked, yet a repository

  struct Case {
    std::string name;
    fs::path folder;
    std::vector<std::string> names;
    Colors expected;
  };
  // `expected` lists only the names that get a colour. An unchanged name is absent from the map,
  // as README.md is in the first case. In the second, b.rs is asked for under src but the changed
  // file is lib/b.rs, so a match by bare file name would wrongly colour it.
  const std::vector<Case> cases = {
      {"root", r, {"src", "README.md"}, {{"src", "modified"}}},
      {"subfolder prefix", r / "src", {"a.rs", "b.rs", "main.rs"}, {{"a.rs", "modified"}, {"main.rs", "modified"}}},
      {"modified wins, untracked row first", r, {"mixed1"}, {{"mixed1", "modified"}}},
      {"modified wins, modified row first", r, {"mixed2"}, {{"mixed2", "modified"}}},
      {"staged new reads untracked", r, {"staged_new.txt"}, {{"staged_new.txt", "untracked"}}},
      {"deleted file makes its folder modified", r, {"gone"}, {{"gone", "modified"}}},
      {"untracked folder from its parent", r, {"new"}, {{"new", "untracked"}}},
      {"untracked folder itself", r / "new", {"inner.txt", "deeper"}, {}},
      {"linked worktree replaces its colour", r, {"linked"}, {{"linked", "repository"}}},
      {"skip-worktree path", r, {"skip.txt"}, {}},
      {"names with slashes", r, {"src/a.rs", "lib"}, {{"src/a.rs", "modified"}, {"lib", "modified"}}},
  };
  for (auto& c : cases) EXPECT_EQ(colors(c.folder, c.names), c.expected) << c.name;

  // The tree status recurses into the untracked folder.
  git::GitTreeLevel level{(r / "new").string(), {"inner.txt", "deeper"}, {"deeper"}};
  auto tree = git::collect_tree_status({level}, admit_all());
  ASSERT_EQ(tree.file_colors.size(), 1u);
  EXPECT_EQ(tree.file_colors[0].second, (Colors{{"inner.txt", "untracked"}, {"deeper", "untracked"}}));
  // Neither new nor new/deeper is the top folder of a repository, so there is no summary, although
  // the colours come from the repository above them.
  EXPECT_TRUE(tree.repositories.empty());
}

TEST(GitColors, NestedCloneInAFolderOutsideAnyRepository) {
  OutsideDir ws;
  ASSERT_FALSE(ws.path().empty());
  auto lib = init_repo(ws / "vendor/lib");
  commit_file(lib, "x", "x\n");
  // This rewrite is the one change counted as "changed":1 in the summary below.
  write(lib / "x", "changed\n");
  write(ws / "vendor/plain/f", "f\n");
  // `plain` lies in no repository and so gets no entry, while `lib` is coloured for being a
  // repository and not for the change inside it.
  EXPECT_EQ(colors(ws / "vendor", {"lib", "plain"}), (Colors{{"lib", "repository"}}));

  git::GitTreeLevel level{(ws / "vendor").string(), {"lib", "plain"}, {"lib", "plain"}};
  auto tree = git::collect_tree_status({level}, admit_all());
  ASSERT_EQ(tree.repositories.size(), 1u);
  // The answer is compared as text, so the order of the fields is checked too.
  EXPECT_EQ(git::to_json(tree).dump(),
            R"({"repositories":[{"path":")" + (ws / "vendor/lib").string() +
                R"(","branch":"main","changed":1,"untracked":0}],"fileColors":{")" + (ws / "vendor").string() +
                R"(":{"lib":"repository"}}})");
}

TEST(GitTreeStatus, OneScanPerRepository) {
  ScratchDir dir("git-tree");
  auto r = init_repo(dir / "r");
  write(r / "src/a.txt", "a\n");
  commit_file(r, "top.txt", "t\n");
  write(r / "src/a.txt", "a2\n");
  write(r / "src/new.txt", "n\n");

  git::GitTreeLevel root{r.string(), {"src", "top.txt"}, {"src"}};
  git::GitTreeLevel sub{(r / "src").string(), {"a.txt", "new.txt"}, {}};
  {
    git::StatusCache cache(true);
    auto tree = git::collect_tree_status({root, sub}, admit_all(), cache);
    // Both levels lie in the same repository, so the second one must be answered from the scan
    // made for the first.
    EXPECT_EQ(cache.scans(), 1);
    ASSERT_EQ(tree.repositories.size(), 1u);
    EXPECT_EQ(tree.repositories[0].path, r.string());
    EXPECT_EQ(tree.repositories[0].changed, 1u);
    EXPECT_EQ(tree.repositories[0].untracked, 1u);
    ASSERT_EQ(tree.file_colors.size(), 2u);
    // src holds a modified and an untracked file, and seen from the root the modified one decides.
    EXPECT_EQ(tree.file_colors[0].second, (Colors{{"src", "modified"}}));
    EXPECT_EQ(tree.file_colors[1].second, (Colors{{"a.txt", "modified"}, {"new.txt", "untracked"}}));
  }
  {
    git::StatusCache cache(true);
    // The same level given twice yields one repository and one colour map, not two of each.
    auto tree = git::collect_tree_status({root, root}, admit_all(), cache);
    EXPECT_EQ(cache.scans(), 1);
    EXPECT_EQ(tree.repositories.size(), 1u);
    EXPECT_EQ(tree.file_colors.size(), 1u);
  }
  // Names and subfolders reach only below the admitted folder.
  auto other = init_repo(dir / "other");
  // These names really lead to repositories: from r/src, `../../other` and the absolute path both
  // reach `other`, and `..` is r itself. An empty result therefore means they were refused and not
  // merely missing.
  git::GitTreeLevel escaping{(r / "src").string(), {"../../other", other.string()}, {"../../other", other.string(), ".."}};
  auto escaped = git::collect_tree_status({escaping}, admit_all());
  EXPECT_TRUE(escaped.repositories.empty());
  EXPECT_TRUE(escaped.file_colors[0].second.empty());

  auto empty = git::collect_tree_status({}, admit_all());
  EXPECT_EQ(git::to_json(empty).dump(), R"({"repositories":[],"fileColors":{}})");

  // A refused level: an empty map under its key, no summaries for its candidates.
  auto refuse = [](const std::string&) -> util::Result<fs::path> { return util::fail("no"); };
  auto refused = git::collect_tree_status({root}, refuse);
  EXPECT_EQ(git::to_json(refused).dump(), R"({"repositories":[],"fileColors":{")" + r.string() + R"(":{}}})");
  // The single-folder entry point asks the same kind of admit function and answers a refusal with
  // an empty map.
  EXPECT_TRUE(git::collect_file_colors(r.string(), {"src"}, refuse).empty());
}

TEST(GitTreeStatus, LevelsAreReadStrictly) {
  // Wraps the list in the argument object the reader expects, so the cases below only spell out
  // the levels.
  auto levels = [](const char* list) {
    return git::read_git_tree_args(util::strict_json::from_json(
        nlohmann::ordered_json{{"levels", nlohmann::ordered_json::parse(list)}}));
  };
  // The unknown field `x` is ignored; strictness concerns missing fields and wrong types.
  auto ok = levels(R"([{"path":"/p","files":["a"],"directories":[],"x":1}])");
  ASSERT_TRUE(ok) << ok.error().render();
  EXPECT_EQ(ok->levels[0].files, std::vector<std::string>{"a"});
  EXPECT_EQ(util::arg_record::message(levels(R"([{"path":"/p","files":[]}])").error()), "missing field `directories`");
  EXPECT_EQ(util::arg_record::message(levels(R"([{"path":"/p","files":[1],"directories":[]}])").error()),
            "invalid type: integer `1`, expected a string");
}

}  // namespace
