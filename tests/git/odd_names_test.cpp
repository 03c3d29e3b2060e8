// Names that are not UTF-8, and their neighbours with line breaks, tabs,
// quotes and the longest name a folder takes, as the front end meets them:
// the real orvane-desk with a registered workspace that is a git repository,
// every call through the bridge's command channel. Also a folder nested far
// deeper than libgit2 walks (and than PATH_MAX reaches).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/fixture.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace odd_names_tests {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kFffd = "\xEF\xBF\xBD";

std::string reply_error(const json& r) { return r.value("ok", false) ? "<ok>" : r.value("error", r.dump()); }

// The paths of one list of a git_status answer.
std::vector<std::string> paths_of(const json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.value("path", ""));
  return out;
}

class OddNames : public ::testing::Test {
 protected:
  void SetUp() override {
    auto info = desk.wait_ready();
    ASSERT_TRUE(info) << desk.stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
    ws = fs::canonical(home.path()) / "work";
    fs::create_directories(ws);
    ASSERT_EQ(reply_error(call("add_workspace", {{"path", ws.string()}})), "<ok>");
  }
  json call(const std::string& cmd, const json& args) { return page->call(cmd, args); }
  std::string err(const std::string& cmd, const json& args) { return reply_error(call(cmd, args)); }

  // git_file_colors, git_repository_summaries and git_tree_status of the
  // workspace's repository, whose one summary and whose colours of `files`
  // are known.
  void expect_panel(const json& colors, const json& summary, const std::vector<std::string>& files,
                    const std::vector<std::string>& directories) {
    auto c = call("git_file_colors", {{"path", ws.string()}, {"files", files}});
    ASSERT_EQ(reply_error(c), "<ok>");
    EXPECT_EQ(c["payload"], colors);
    auto s = call("git_repository_summaries", {{"paths", {ws.string()}}});
    ASSERT_EQ(reply_error(s), "<ok>");
    EXPECT_EQ(s["payload"], json::array({summary}));
    auto t = call("git_tree_status",
                  {{"levels", json::array({{{"path", ws.string()}, {"files", files}, {"directories", directories}}})}});
    ASSERT_EQ(reply_error(t), "<ok>");
    EXPECT_EQ(t["payload"], json({{"repositories", json::array({summary})}, {"fileColors", {{ws.string(), colors}}}}));
  }

  // Whether the workspace's metadata says its repository has changes, as a
  // plugin page allowed to read it is told.
  std::string workspace_dirty() {
    testing_support::write_file(
        desk.app_home() / "plugins.json",
        json({{"plugins",
               {{"demo.meta",
                 {{"version", "1.0.0"}, {"enabled", true}, {"source", "local"},
                  {"permissions", {"workspace.metadata.read"}}, {"quarantined", false}, {"lastError", nullptr},
                  {"installedAt", 1}}}}}})
            .dump());
    auto r = call("workspace_metadata", {{"pluginId", "demo.meta"}, {"workspacePath", ws.string()}});
    return r.value("ok", false) ? r["payload"].value("dirty", json()).dump() : "error: " + reply_error(r);
  }

  testing_support::ScratchDir home{"odd-names"};
  testing_support::DeskProcess desk{home.path()};
  std::unique_ptr<testing_support::BridgePage> page;
  fs::path ws;
};

// The raw names on disk and the text a listing shows for them.
struct Named {
  std::string raw;
  std::string shown;
};

const std::string kLongName = std::string(251, 'n') + ".txt";  // 255 bytes
const std::vector<Named> kNeighbours = {
    {"line\nbreak.txt", "line\nbreak.txt"},
    {"tab\there.txt", "tab\there.txt"},
    {"say \"hi\".txt", "say \"hi\".txt"},
    {kLongName, kLongName},
};
const Named kLatin1{"caf\xE9.txt", "caf" + kFffd + ".txt"};
const Named kBadFolder{"dir\xFE\xFF", "dir" + kFffd + kFffd};

TEST_F(OddNames, ListedNamesThatAreNotTextAnswerWhyTheyAreNotFound) {
  for (const auto& n : kNeighbours) testing_support::write_file(ws / n.raw, "neighbour\n");
  testing_support::write_file(ws / kLatin1.raw, "latin-1 name\n");
  testing_support::write_file(ws / kBadFolder.raw / "inner.txt", "inside\n");
  // A name that is U+FFFD itself, beside one shown the same way: it exists, so it opens.
  const Named twin{"twin" + kFffd + ".txt", "twin" + kFffd + ".txt"};
  testing_support::write_file(ws / "twin\x80.txt", "raw twin\n");
  testing_support::write_file(ws / twin.raw, "real twin\n");

  auto listed = call("list_dir", {{"path", ws.string()}});
  ASSERT_EQ(reply_error(listed), "<ok>");
  std::set<std::string> names;
  for (const auto& e : listed["payload"]) names.insert(e.value("name", ""));
  for (const auto& n : kNeighbours) EXPECT_TRUE(names.contains(n.shown)) << n.shown;
  EXPECT_TRUE(names.contains(kLatin1.shown));
  EXPECT_TRUE(names.contains(kBadFolder.shown));

  const std::string in_ws = "a name in " + ws.string() + " is not valid UTF-8";
  const std::string in_bad = (ws / kBadFolder.shown).string();
  const std::string latin = (ws / kLatin1.shown).string();
  struct Case {
    std::string cmd;
    json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"read_file", {{"path", latin}}, in_ws},
      {"rename_item", {{"from", latin}, {"to", (ws / "renamed.txt").string()}}, in_ws},
      {"trash_item", {{"path", latin}}, in_ws},
      {"duplicate_item", {{"path", latin}}, in_ws},
      {"paste_item", {{"source", latin}, {"targetDir", ws.string()}}, in_ws},
      {"list_dir", {{"path", in_bad}}, in_ws},
      {"paste_item", {{"source", (ws / twin.raw).string()}, {"targetDir", in_bad}}, in_ws},
      // Below a folder whose name is not text, the folder above it is named.
      {"read_file", {{"path", in_bad + "/inner.txt"}}, in_ws},
      {"rename_item", {{"from", in_bad + "/inner.txt"}, {"to", (ws / "out.txt").string()}}, in_ws},
      // Creating or writing the name shown would make a second file beside the listed one.
      {"create_file", {{"path", latin}}, in_ws},
      {"write_file", {{"path", latin}, {"content", "edited\n"}}, in_ws},
      {"create_dir", {{"path", in_bad + "/sub"}}, in_ws},
      {"write_file", {{"path", in_bad + "/inner.txt"}, {"content", "edited\n"}}, in_ws},
      {"list_file_index", {{"path", in_bad}}, in_ws},
      {"search_text", {{"path", in_bad}, {"query", "inside"}}, in_ws},
      // U+FFFD with no entry shown that way: the plain answer.
      {"read_file",
       {{"path", (ws / ("none" + kFffd)).string()}},
       "stat " + (ws / ("none" + kFffd)).string() + ": No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.cmd, c.args), c.expected) << c.cmd << " " << c.args.dump();
  EXPECT_TRUE(fs::exists(ws / kLatin1.raw));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws / kLatin1.shown)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws / kBadFolder.shown)));
  EXPECT_EQ(testing_support::read_file(ws / kBadFolder.raw / "inner.txt"), "inside\n");

  auto text_of = [&](const fs::path& p) {
    auto r = call("read_file", {{"path", p.string()}});
    return r.value("ok", false) ? r["payload"].value("text", "") : "error: " + reply_error(r);
  };
  EXPECT_EQ(text_of(ws / twin.shown), "real twin\n");
  for (const auto& n : kNeighbours) {
    EXPECT_EQ(text_of(ws / n.shown), "neighbour\n") << n.shown;
    const auto moved = ws / ("moved-" + n.raw.substr(0, 200));
    ASSERT_EQ(err("rename_item", {{"from", (ws / n.shown).string()}, {"to", moved.string()}}), "<ok>") << n.shown;
    EXPECT_EQ(err("rename_item", {{"from", moved.string()}, {"to", (ws / n.shown).string()}}), "<ok>") << n.shown;
  }
}

TEST_F(OddNames, GitStatusListsChangedNamesThatAreNotText) {
  gittest::init_repo(ws);
  for (const auto& n : kNeighbours) testing_support::write_file(ws / n.raw, "one\n");
  testing_support::write_file(ws / kLatin1.raw, "one\n");
  gittest::commit_file(ws, "plain.txt", "one\n");
  for (const auto& n : kNeighbours) testing_support::write_file(ws / n.raw, "one\ntwo\n");
  testing_support::write_file(ws / kLatin1.raw, "one\ntwo\nthree\n");
  testing_support::write_file(ws / kBadFolder.raw / "new.txt", "a\nb\n");
  ASSERT_NE(gittest::run_git(ws, {"status", "--porcelain"}).find("caf"), std::string::npos);

  auto r = call("git_status", {{"path", ws.string()}});
  ASSERT_EQ(reply_error(r), "<ok>");
  const auto& status = r["payload"];
  json latin;
  for (const auto& row : status["unstaged"])
    if (row.value("path", "") == kLatin1.shown) latin = row;
  ASSERT_TRUE(latin.is_object()) << status.dump();
  EXPECT_EQ(latin.dump(), json({{"path", kLatin1.shown}, {"status", "modified"}, {"additions", 2}, {"deletions", 0}}).dump());
  auto unstaged = paths_of(status["unstaged"]);
  for (const auto& n : kNeighbours)
    EXPECT_NE(std::find(unstaged.begin(), unstaged.end(), n.shown), unstaged.end()) << n.shown;
  EXPECT_EQ(unstaged.size(), kNeighbours.size() + 1);
  ASSERT_EQ(status["untracked"].size(), 1u) << status.dump();
  EXPECT_EQ(status["untracked"][0].dump(),
            json({{"path", kBadFolder.shown + "/new.txt"}, {"status", "added"}, {"additions", 2}, {"deletions", 0}})
                .dump());

  // The panel's other views count and colour the same rows by the names listed.
  const json colors = {{kLatin1.shown, "modified"}, {kBadFolder.shown, "untracked"}};
  const json summary = {{"path", ws.string()}, {"branch", "main"}, {"changed", kNeighbours.size() + 1}, {"untracked", 1}};
  expect_panel(colors, summary, {kLatin1.shown, kBadFolder.shown, "plain.txt"}, {kBadFolder.shown});

  // The diff of a row finds the file its text stands for.
  auto diff_of = [&](const std::string& file) {
    auto d = call("git_diff", {{"path", ws.string()}, {"file", file}, {"staged", false}});
    return d.value("ok", false) ? d["payload"].get<std::string>() : "error: " + reply_error(d);
  };
  EXPECT_NE(diff_of(kLatin1.shown).find("\n+two\n+three\n"), std::string::npos) << diff_of(kLatin1.shown);
  EXPECT_NE(diff_of(kBadFolder.shown + "/new.txt").find("\n+a\n+b\n"), std::string::npos);
  // Two names shown alike: which one is meant cannot be told.
  testing_support::write_file(ws / kBadFolder.raw / "tw\xE9.txt", "e\n");
  testing_support::write_file(ws / kBadFolder.raw / "tw\xE8.txt", "e\n");
  EXPECT_EQ(diff_of(kBadFolder.shown + "/tw" + kFffd + ".txt"),
            "error: a name in " + (ws / kBadFolder.shown).string() + " is not valid UTF-8");
}

// A chain of folders made name by name through descriptors, since its paths
// outgrow PATH_MAX; removed the same way, which the scratch folder's own
// removal cannot do.
class FolderChain {
 public:
  FolderChain(const fs::path& base, std::string name, int levels, int leaf_at) : base_(base), name_(std::move(name)) {
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 1; level <= levels && fd >= 0; ++level) {
      int next = ::mkdirat(fd, name_.c_str(), 0755) == 0 ? ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      ::close(fd);
      fd = next;
      if (fd >= 0) made_ = level;
      if (fd >= 0 && level == leaf_at) ::close(::openat(fd, "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    if (fd >= 0) ::close(fd);
  }
  ~FolderChain() {
    int fd = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    for (; depth < made_ && fd >= 0; ++depth) {
      int next = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) break;
      ::close(fd);
      fd = next;
    }
    for (; depth > 0 && fd >= 0; --depth) {
      ::unlinkat(fd, "leaf.txt", 0);
      int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = parent;
      if (fd >= 0) ::unlinkat(fd, name_.c_str(), AT_REMOVEDIR);
    }
    if (fd >= 0) ::close(fd);
  }
  int made() const { return made_; }

 private:
  fs::path base_;
  std::string name_;
  int made_ = 0;
};

TEST_F(OddNames, AFolderTooDeepForLibgit2IsLeftOutOfGitStatus) {
  gittest::init_repo(ws);
  gittest::commit_file(ws, "kept.txt", "one\n");
  testing_support::write_file(ws / "kept.txt", "one\ntwo\n");
  testing_support::write_file(ws / "fresh.txt", "new\n");
  const std::string level = "deep-fold";
  // The folder 99 levels down is the deepest libgit2 enters: its file still shows.
  FolderChain chain(ws, level, 1000, 99);
  ASSERT_EQ(chain.made(), 1000);

  auto r = call("git_status", {{"path", ws.string()}});
  ASSERT_EQ(reply_error(r), "<ok>");
  const auto& status = r["payload"];
  EXPECT_EQ(paths_of(status["unstaged"]), std::vector<std::string>{"kept.txt"}) << status.dump();
  std::string leaf;
  for (int i = 0; i < 99; ++i) leaf += level + "/";
  leaf += "leaf.txt";
  EXPECT_EQ(paths_of(status["untracked"]), (std::vector<std::string>{leaf, "fresh.txt"})) << status.dump();

  std::string deepest;
  for (int i = 0; i < 100; ++i) deepest += (i ? "/" : "") + level;
  const auto said = desk.stderr_text();
  EXPECT_NE(said.find("[git] status leaves out a folder nested too deep for libgit2: " + deepest + "\n"),
            std::string::npos)
      << said.substr(0, 2000);

  // The panel's other views and the workspace's metadata leave it out alike.
  const json colors = {{level, "untracked"}, {"fresh.txt", "untracked"}, {"kept.txt", "modified"}};
  const json summary = {{"path", ws.string()}, {"branch", "main"}, {"changed", 1}, {"untracked", 2}};
  expect_panel(colors, summary, {"kept.txt", "fresh.txt", level}, {level});
  EXPECT_EQ(workspace_dirty(), "true");
}

// Tracked files below the deepest folder libgit2 walks: the library enters
// such a folder whatever the ignore rules say, so the scans leave those files
// out of the index they compare with and answer the rest of the tree.
TEST_F(OddNames, TrackedFilesTooDeepForLibgit2AreLeftOutOfTheScans) {
  gittest::init_repo(ws);
  const std::string level = "t";
  FolderChain chain(ws, level, 150, 150);
  ASSERT_EQ(chain.made(), 150);
  gittest::commit_file(ws, "kept.txt", "one\n");
  std::string tracked;
  for (int i = 0; i < 150; ++i) tracked += level + "/";
  tracked += "leaf.txt";
  ASSERT_EQ(gittest::run_git(ws, {"ls-files", "--", tracked}), tracked + "\n");
  // Nothing changed: the repository is clean, not unreadable.
  EXPECT_EQ(workspace_dirty(), "false");

  testing_support::write_file(ws / "kept.txt", "one\ntwo\n");
  testing_support::write_file(ws / "fresh.txt", "new\n");
  auto r = call("git_status", {{"path", ws.string()}});
  ASSERT_EQ(reply_error(r), "<ok>");
  const auto& status = r["payload"];
  EXPECT_EQ(status["staged"], json::array()) << status.dump();
  EXPECT_EQ(paths_of(status["unstaged"]), std::vector<std::string>{"kept.txt"}) << status.dump();
  EXPECT_EQ(paths_of(status["untracked"]), std::vector<std::string>{"fresh.txt"}) << status.dump();
  const auto said = desk.stderr_text();
  EXPECT_NE(said.find("[git] status leaves out a tracked file nested too deep for libgit2: " + tracked + "\n"),
            std::string::npos)
      << said.substr(0, 2000);

  const json colors = {{"fresh.txt", "untracked"}, {"kept.txt", "modified"}};
  const json summary = {{"path", ws.string()}, {"branch", "main"}, {"changed", 1}, {"untracked", 1}};
  expect_panel(colors, summary, {"kept.txt", "fresh.txt", level}, {level});
  EXPECT_EQ(workspace_dirty(), "true");
}

}  // namespace odd_names_tests
