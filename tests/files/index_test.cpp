// The file index against the real git command line: fixture repositories made
// with git, every path of the tree judged by `git check-ignore --no-index`.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "files/index.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

// One fixture as plain data. Order does not matter for parents: make() creates the folders above
// each path, so a file may come before its folder or stand without one.
struct Tree {
  std::vector<std::pair<std::string, std::string>> files;  // path (folders end in "/") and content
};

void make(const fs::path& root, const Tree& tree) {
  for (const auto& [path, content] : tree.files) {
    // For a path ending in "/" only the folder is made and the content is ignored; this is the way
    // to get an empty folder.
    if (path.ends_with("/")) {
      fs::create_directories(root / path);
    } else {
      fs::create_directories((root / path).parent_path());
      write_file(root / path, content);
    }
  }
}

// A git run in `cwd` with HOME and the XDG folder under `home` (no system file).
platform::process::Output git(const fs::path& cwd, const fs::path& home, std::vector<std::string> args,
                              std::string input = {}) {
  platform::process::SpawnOptions o;
  o.program = platform::process::find_program("git").value_or("git");
  o.args = std::move(args);
  o.cwd = cwd;
  // git finds the global configuration through HOME and the default ignore file through
  // XDG_CONFIG_HOME. Both lead into the scratch home, so only what a row writes there takes part
  // in the verdict.
  o.env = platform::env::Environment{{"HOME", home.string()},
                                     {"XDG_CONFIG_HOME", (home / ".config").string()},
                                     {"GIT_CONFIG_NOSYSTEM", "1"},
                                     {"PATH", "/usr/bin:/bin"}};
  o.stdin_mode = platform::process::Stdio::Pipe;
  o.stdout_mode = platform::process::Stdio::Pipe;
  o.stderr_mode = platform::process::Stdio::Pipe;
  auto r = platform::process::run_with_timeout(o, std::chrono::seconds(30), 16 * 1024 * 1024, std::move(input));
  // EXPECT, since ASSERT can only be used in functions returning void. After a failed run the
  // caller goes on with an empty Output. The exit status is not looked at here: check-ignore exits
  // with 1 when no path is ignored, which some rows expect.
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : platform::process::Output{};
}

// Every path below `root` but hidden names and pruned folders, "/"-separated.
std::vector<std::string> tree_paths(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto name = it->path().filename().string();
    // is_directory() follows links, so the second test is what makes a link to a folder count as a
    // non-folder.
    bool dir = it->is_directory() && !it->is_symlink();
    // The two names are pruned only as folders: a plain file called node_modules, as in
    // src/node_modules of the last row, stays in.
    if (name.starts_with(".") || (dir && (name == "node_modules" || name == "target"))) {
      // Skipping the entry alone would still descend into it, and the names inside .git mostly
      // have no leading dot. The call affects just the entry the iterator stands on, so it must
      // come before the loop's increment.
      if (dir) it.disable_recursion_pending();
      continue;
    }
    out.push_back(fs::relative(it->path(), root).string());
  }
  return out;
}

// The set drops repeated paths, so callers that care about duplicates must compare its size with
// that of the vector.
std::set<std::string> listed(const std::vector<files::FileIndexEntry>& entries) {
  std::set<std::string> out;
  for (auto& e : entries) out.insert(e.rel);
  return out;
}

// The rows fill these fields by position, so a field added in the middle shifts every later value.
// A new field belongs at the end with a default, like links.
struct Row {
  std::string what;
  Tree repo;                      // made at the repository's top
  std::string workspace = ".";    // the walked folder, relative to the top
  std::string info_exclude;       // .git/info/exclude
  std::string excludes_file;      // set as core.excludesFile (a "~/" path), with `excludes_text`
  std::string excludes_text;
  std::string xdg_ignore;         // $XDG_CONFIG_HOME/git/ignore
  std::vector<std::string> must_tell;  // paths whose verdict the row is about: [!]path, ! = absent
  std::vector<std::pair<std::string, std::string>> links = {};  // link and its target, at the top
};

// Each row is checked twice: the whole tree against git's verdict, then must_tell against verdicts
// written by hand. The second check catches a fixture that no longer exercises its rule, where git
// and the index would still agree.
TEST(FileIndex, IgnoreRulesAgreeWithGit) {
  std::vector<Row> rows = {
      {"negation within one file",
       {{{".gitignore", "*.log\n!keep.log\n"}, {"a.log", ""}, {"keep.log", ""}, {"sub/keep.log", ""},
         {"sub/b.log", ""}, {"sub/c.txt", ""}}},
       ".", "", "", "", "", {"!a.log", "keep.log", "sub/keep.log", "!sub/b.log"}},
      {"folders only",
       {{{".gitignore", "build/\n"}, {"build/out.o", ""}, {"x/build", ""}, {"x/y/build/z", ""}}},
       ".", "", "", "", "", {"!build", "x/build", "!x/y/build"}},
      {"anchored at the start",
       {{{".gitignore", "/top.txt\n"}, {"top.txt", ""}, {"sub/top.txt", ""}}},
       ".", "", "", "", "", {"!top.txt", "sub/top.txt"}},
      {"double stars",
       {{{".gitignore", "a/**/b\n**/gen\ndocs/**\n"}, {"a/b", ""}, {"a/x/b", ""}, {"a/x/y/b/f", ""}, {"a/c", ""},
         {"q/a/x/b", ""}, {"gen/f", ""}, {"deep/er/gen", ""}, {"docs/a", ""}, {"docs/d/e", ""},
         {"other/docs/x", ""}}},
       ".", "", "", "", "", {"!a/b", "!a/x/b", "!a/x/y/b", "a/c", "q/a/x/b", "!gen", "!deep/er/gen", "docs",
                              "!docs/a", "!docs/d", "other/docs/x"}},
      {"escapes, trailing spaces and brackets",
       {{{".gitignore", "\\#x\n\\!y\ntrail\\ \nplain   \n[a-c].txt\n[!a-m]z.md\n[^q]q.md\n# comment\n\n"},
         {"#x", ""}, {"!y", ""}, {"trail ", ""}, {"trail", ""}, {"plain", ""}, {"a.txt", ""}, {"c.txt", ""},
         {"d.txt", ""}, {"az.md", ""}, {"zz.md", ""}, {"qq.md", ""}, {"xq.md", ""}, {"# comment", ""}}},
       ".", "", "", "", "", {"!#x", "!!y", "!trail ", "trail", "!plain", "!a.txt", "!c.txt", "d.txt", "az.md",
                              "!zz.md", "qq.md", "!xq.md", "# comment"}},
      {"CRLF line ends",
       {{{".gitignore", "*.log\r\nfoo \r\n"}, {"a.log", ""}, {"foo", ""}, {"bar", ""}}},
       ".", "", "", "", "", {"!a.log", "!foo", "bar"}},
      {"an ignore file that is a link is not read",
       {{{"rules", "*.txt\n"}, {"sub/a.txt", ""}, {"a.txt", ""}}},
       ".", "", "", "", "", {"sub/a.txt", "rules"}, {{"sub/.gitignore", "../rules"}}},
      {"a sub-folder's negation over its parent",
       {{{".gitignore", "*.dat\n"}, {"a.dat", ""}, {"keep.dat", ""}, {"sub/.gitignore", "!keep.dat\n"},
         {"sub/keep.dat", ""}, {"sub/other.dat", ""}, {"sub/deeper/keep.dat", ""}}},
       ".", "", "", "", "", {"!a.dat", "!keep.dat", "sub/keep.dat", "!sub/other.dat", "sub/deeper/keep.dat"}},
      {"no re-inclusion under an ignored folder",
       {{{".gitignore", "dir/\n!dir/f\n"}, {"dir/f", ""}, {"dir/g", ""}, {"other/f", ""}}},
       ".", "", "", "", "", {"!dir", "!dir/f", "other/f"}},
      {"rules above the workspace",
       {{{".gitignore", "*.tmp\nws/anchored.txt\n"}, {"ws/a.tmp", ""}, {"ws/anchored.txt", ""},
         {"ws/sub/anchored.txt", ""}, {"ws/b.txt", ""}, {"ws/.gitignore", "!keep.tmp\n"}, {"ws/keep.tmp", ""}}},
       "ws", "", "", "", "", {"!a.tmp", "!anchored.txt", "sub/anchored.txt", "b.txt", "keep.tmp"}},
      {"the repository's exclude file",
       {{{"a.ex", ""}, {"b.txt", ""}, {"sub/c.ex", ""}}}, ".", "*.ex\n", "", "", "", {"!a.ex", "b.txt", "!sub/c.ex"}},
      {"core.excludesFile of the global configuration",
       {{{"a.g1", ""}, {"a.g2", ""}, {"b.txt", ""}}}, ".", "", "~/my-excludes", "*.g1\n", "*.g2\n",
       {"!a.g1", "a.g2", "b.txt"}},
      {"the default global excludes",
       {{{"a.g1", ""}, {"a.g2", ""}, {"b.txt", ""}}}, ".", "", "", "", "*.g2\n", {"a.g1", "!a.g2", "b.txt"}},
      {"pruned and cached folders",
       {{{".gitignore", "*.pyc\n"}, {"node_modules/x/index.js", ""}, {"target/debug/a", ""},
         {"__pycache__/m.pyc", ""}, {"__pycache__/notes", ""}, {"src/node_modules", ""}}},
       ".", "", "", "", "", {"__pycache__", "!__pycache__/m.pyc", "__pycache__/notes", "src/node_modules"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Fresh folders for each row, because a global configuration or ignore file left in a shared
    // home would change the verdicts of later rows.
    testing_support::ScratchDir top{"index-git"}, home{"index-home"};
    make(top.path(), row.repo);
    // Links come after make(), which creates the folder they sit in. A relative target is resolved
    // from the link's own folder: "../rules" in sub/.gitignore means rules at the top.
    for (const auto& [link, target] : row.links) fs::create_symlink(target, top.path() / link);
    // Must precede the exclude file, which lives inside the .git folder created here, and
    // check-ignore, which needs a repository.
    git(top.path(), home.path(), {"init", "-q"});
    if (!row.info_exclude.empty()) write_file(top.path() / ".git" / "info" / "exclude", row.info_exclude);
    if (!row.excludes_file.empty()) {
      // git stores the "~/" form and expands it itself, while the file is written by its real
      // path: substr(2) turns "~/my-excludes" into "my-excludes" below the scratch home.
      git(top.path(), home.path(), {"config", "--global", "core.excludesFile", row.excludes_file});
      write_file(home.path() / row.excludes_file.substr(2), row.excludes_text);
    }
    if (!row.xdg_ignore.empty()) {
      fs::create_directories(home.path() / ".config" / "git");
      write_file(home.path() / ".config" / "git" / "ignore", row.xdg_ignore);
    }
    // Resolves the "." of most rows and any link in the temporary path, so the walk, git and the
    // index all start from the same folder.
    const fs::path ws = fs::canonical(top.path() / row.workspace);
    auto paths = tree_paths(ws);
    std::string input;
    // NUL ends each path, as -z expects, so names such as "trail " pass through without quoting or
    // trimming.
    for (auto& p : paths) input += p + '\0';
    // Run inside the workspace, so paths go in and come back relative to it, while rules from
    // folders above it up to the repository's top still apply.
    auto judged = git(ws, home.path(), {"check-ignore", "--no-index", "--stdin", "-z"}, input);
    std::set<std::string> ignored;
    // Cuts the output at each NUL. For "a.log\0sub/b.log\0" the first round has at 0 and nul 5,
    // the second at 6 and nul 15; from 16 nothing is found and the loop ends. Empty output gives
    // an empty set.
    for (std::size_t at = 0, nul; (nul = judged.stdout_text.find('\0', at)) != std::string::npos; at = nul + 1)
      ignored.insert(judged.stdout_text.substr(at, nul - at));

    // The index gets the same home and configuration folder as git did; otherwise the rows about
    // global excludes would compare different rules.
    auto entries = files::build_file_index(ws, false, files::IgnoreEnv{home.path(), home.path() / ".config"});
    auto got = listed(entries);
    for (const auto& p : paths) {
      bool expect = true;
      // A path is expected only if neither it nor a folder above it is ignored: with "dir/"
      // ignored, dir/f is out whatever "!dir/f" says. The loop ends because the paths are
      // relative, so the last parent is empty.
      for (fs::path up = p; !up.empty(); up = up.parent_path())
        if (ignored.count(up.string())) expect = false;
      EXPECT_EQ(got.count(p) == 1, expect) << p << (expect ? " should be listed" : " should be left out");
    }
    for (const auto& tell : row.must_tell) {
      // A leading "!" marks absence unless a file of that exact name exists. For "!!y" no such
      // file exists, so the path looked up is "!y" and it must be missing from the index.
      bool absent = tell.starts_with("!") && !fs::exists(ws / tell);
      std::string p = absent ? tell.substr(1) : tell;
      EXPECT_EQ(got.count(p) == 0, absent) << "row's own case: " << tell;
    }
    // got is a set, so a path listed twice makes it smaller than entries.
    EXPECT_EQ(got.size(), entries.size()) << "each entry once";
  }
}

// A temporary folder outside every repository (the build tree lies inside one).
struct OutsideRepo {
  OutsideRepo() {
    std::string pattern = (fs::temp_directory_path() / "orvane-index-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string. On failure path stays empty,
    // which the test must check before use.
    if (::mkdtemp(pattern.data())) path = fs::canonical(pattern);
  }
  ~OutsideRepo() {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, as an exception
    // leaving a destructor would end the program.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Unlike listed(), this keeps order and duplicates, and the added "/" makes a comparison check
// is_dir as well.
std::vector<std::string> rels(const std::vector<files::FileIndexEntry>& entries) {
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(e.rel + (e.is_dir ? "/" : ""));
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FileIndex, RulesGitCannotJudge) {
  OutsideRepo outside;
  ASSERT_FALSE(outside.path.empty());
  // Without a repository, .gitignore files of parent folders apply too, so a stray one above the
  // temporary folder would change the expected lists. The test is then skipped rather than failed.
  for (fs::path up = outside.path; up != up.root_path(); up = up.parent_path())
    if (fs::exists(up / ".git") || fs::exists(up / ".gitignore")) GTEST_SKIP() << "ignore files above " << up;
  testing_support::ScratchDir home{"index-home"};
  const files::IgnoreEnv env{home.path(), std::nullopt};
  const fs::path ws = outside.path / "ws";
  // keep.x is ignored by "*.x" in .gitignore and brought back by .ignore; b.y goes the other way,
  // re-included by .gitignore and ignored by .ignore. a.p falls to the rule one folder above ws.
  // __pycache__ is expected when ignore rules apply, but not when ignored files are asked for.
  make(outside.path, {{{".gitignore", "*.p\n"},
                       {"ws/.gitignore", "*.r\n*.x\n!b.y\n"},
                       {"ws/.ignore", "!keep.x\n*.y\n"},
                       {"ws/a.p", ""}, {"ws/a.r", ""}, {"ws/a.txt", ""}, {"ws/keep.x", ""}, {"ws/other.x", ""},
                       {"ws/b.y", ""}, {"ws/.env", ""}, {"ws/.github/w.yml", ""}, {"ws/node_modules/m/i.js", ""},
                       {"ws/target/t", ""}, {"ws/__pycache__/c.pyc", ""}, {"ws/src/app/main.rs", ""}}});
  // No repository: both .gitignore files apply; .ignore outranks .gitignore of its folder.
  EXPECT_EQ(sorted(rels(files::build_file_index(ws, false, env))),
            sorted({"a.txt", "keep.x", "__pycache__/", "__pycache__/c.pyc", "src/", "src/app/", "src/app/main.rs"}));
  // Asked for ignored files too: everything but hidden names and pruned folders.
  EXPECT_EQ(sorted(rels(files::build_file_index(ws, true, env))),
            sorted({"a.p", "a.r", "a.txt", "keep.x", "other.x", "b.y", "src/", "src/app/", "src/app/main.rs"}));

  // Depth first, a folder right before its contents, "/" between names.
  auto entries = rels(files::build_file_index(ws, false, env));
  // Sibling order is left open, so the check starts at "src/" wherever it stands and looks at the
  // three entries from there.
  auto src = std::find(entries.begin(), entries.end(), "src/");
  ASSERT_LE(src + 3, entries.end());
  EXPECT_EQ(std::vector<std::string>(src, src + 3), (std::vector<std::string>{"src/", "src/app/", "src/app/main.rs"}));
}

TEST(FileIndex, NamesLinksAndTheCap) {
  testing_support::ScratchDir dir{"index"};
  testing_support::ScratchDir home{"index-home"};
  const files::IgnoreEnv env{home.path(), std::nullopt};
  const fs::path ws = fs::canonical(dir.path());
  fs::create_directories(ws / ".git");  // its own top: nothing above applies
  // A lone 0xFF byte is not valid UTF-8; the entry is expected to carry the replacement character
  // U+FFFD, bytes EF BF BD, in its place.
  make(ws, {{{"real/inside.txt", ""}, {"bad\xFFname", ""}}});
  // The link is expected as a single entry without "/", and nothing below it: real/inside.txt
  // appears once, under its real folder.
  fs::create_directory_symlink(ws / "real", ws / "dir-link");
  // The target does not exist, yet the link itself must be listed.
  fs::create_symlink(ws / "missing", ws / "dangling");
  EXPECT_EQ(sorted(rels(files::build_file_index(ws, false, env))),
            sorted({"real/", "real/inside.txt", "bad\xEF\xBF\xBDname", "dir-link", "dangling"}));

  // Exactly the cap out of more, and a cap of 0 lists nothing.
  for (int d = 0; d < 5; ++d) {
    fs::create_directories(ws / "many" / std::to_string(d));
    for (int i = 0; i < 4100; ++i) write_file(ws / "many" / std::to_string(d) / std::to_string(i), "");
  }
  // Holds only while the tree has more entries than kIndexLimit; if the limit is raised, the loops
  // above must make more files.
  EXPECT_EQ(files::build_file_index(ws, false, env).size(), files::kIndexLimit);
  EXPECT_EQ(files::build_file_index(ws, true, env).size(), files::kIndexLimit);
  // With a cap far above the tree size everything is counted: 20500 files, 5 numbered folders,
  // "many" itself and the 5 entries from the first check, 20511 in all.
  EXPECT_EQ(files::build_file_index(ws, false, env, 1000000).size(), 5u * 4100 + 5 + 1 + 5);
}

TEST(FileIndex, GlobalExcludesLocation) {
  testing_support::ScratchDir home{"index-home"};
  const fs::path h = home.path();
  EXPECT_EQ(files::global_excludes_file({h, std::nullopt}), h / ".config" / "git" / "ignore");
  EXPECT_EQ(files::global_excludes_file({h, h / "xdg"}), h / "xdg" / "git" / "ignore");
  // The XDG configuration is read, and ~/.gitconfig wins over it.
  fs::create_directories(h / "xdg" / "git");
  // "~/" is expected to expand to the home passed in, not to that of the user running the test.
  write_file(h / "xdg" / "git" / "config", "[core]\n\texcludesFile = ~/from-xdg\n");
  EXPECT_EQ(files::global_excludes_file({h, h / "xdg"}), h / "from-xdg");
  // The XDG file is still there, so this checks precedence and not just reading. The key is in
  // lower case here because git's configuration keys ignore case, and an absolute value comes back
  // unchanged though no such file was made.
  write_file(h / ".gitconfig", "[core]\n\texcludesfile = /abs/ignore\n");
  EXPECT_EQ(files::global_excludes_file({h, h / "xdg"}), fs::path("/abs/ignore"));
}

}  // namespace
