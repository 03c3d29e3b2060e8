// The one-time legacy prompt import over real folders and a real app.db, its
// marker read back with the sqlite3 tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "prompts/legacy_import.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// Fixture for the import's tests. SetUp only computes paths below one scratch root and opens the
// database; it creates none of the source or target folders, so a test writes just the files its
// case needs, before run(). A test then compares the result and standard error from run(), the
// folder contents from names() and the row count from marker(). Calling run() again on the same
// database plays the part of a later start.
class LegacyPrompts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open_with_schema(root / "app.db");
    // Stops SetUp here on a failed open, since the next line dereferences the result.
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    places.home_dir = root / "home";
    places.codex_prompts_dir = places.home_dir / ".codex" / "prompts";
    places.legacy_identifier_dir = places.home_dir / ".config" / "com.lorbek.pallix";
    places.legacy_workspaces_json = places.legacy_identifier_dir / "workspaces.json";
    places.global_prompts_dir = places.home_dir / ".orvane-desk" / "prompts";
  }
  // Gives the tool's output with its line end: "1\n" once the row is there, "0\n" before. A row
  // holding another value also counts as 0.
  std::string marker() {
    return testing_support::sqlite_script(root / "app.db",
                                          "SELECT count(*) FROM meta WHERE key='legacy_prompts_import_v1' AND value='1';",
                                          scratch.path());
  }
  // The import's result, with what it wrote to standard error.
  std::pair<std::string, std::string> run() {
    ::testing::internal::CaptureStderr();
    auto r = prompts::import_legacy_prompts(*db, places);
    // Taken before the return, so the capture is closed on success and failure alike and the next
    // run() can open a new one.
    auto err = ::testing::internal::GetCapturedStderr();
    return {r ? "<ok>" : r.error(), err};
  }
  // The names of a folder's entries, sorted, joined by blanks ("" when it does not exist).
  static std::string names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // Looks at one level only: a subfolder shows up as a name, its contents do not. A missing
    // folder sets ec and ends the loop at once.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    // Directory order is unspecified, so sorting keeps the comparisons stable. It goes by
    // character code, upper case first: "B.MD" comes before "a.md".
    std::sort(out.begin(), out.end());
    std::string joined;
    for (auto& n : out) joined += (joined.empty() ? "" : " ") + n;
    return joined;
  }

  testing_support::ScratchDir scratch{"legacy-prompts"};
  // Must stay below scratch, because members are initialised in order of declaration. The
  // canonical form matters where the expected error text contains a path.
  fs::path root = fs::canonical(scratch.path());
  std::shared_ptr<db::Db> db;
  prompts::LegacyPlaces places;
};

TEST_F(LegacyPrompts, CodexPromptsAreCopiedOnceAndTheMarkerWritten) {
  write_file(places.codex_prompts_dir / "a.md", "A");
  write_file(places.codex_prompts_dir / "B.MD", "B");
  write_file(places.codex_prompts_dir / "b.txt", "not a prompt");
  write_file(places.codex_prompts_dir / "sub" / "c.md", "nested");
  // Already there under the name of a source prompt: the import has to keep this text and, as the
  // empty standard error below shows, pass over it silently.
  write_file(places.global_prompts_dir / "B.MD", "mine");
  EXPECT_EQ(marker(), "0\n");
  EXPECT_EQ(run(), std::make_pair(std::string("<ok>"), std::string()));
  // Of the four sources only a.md is new here: the extension matches in either case, b.txt is no
  // prompt, and the sub folder is not descended into.
  EXPECT_EQ(names(places.global_prompts_dir), "B.MD a.md");
  EXPECT_EQ(read_file(places.global_prompts_dir / "a.md"), "A");
  EXPECT_EQ(read_file(places.global_prompts_dir / "B.MD"), "mine");
  EXPECT_EQ(marker(), "1\n");

  // Second start: the marker stands, new sources are not looked at.
  write_file(places.codex_prompts_dir / "new.md", "N");
  EXPECT_EQ(run().first, "<ok>");
  EXPECT_EQ(names(places.global_prompts_dir), "B.MD a.md");
}

TEST_F(LegacyPrompts, LegacyWorkspacesReceiveTheirOwnAndTheirCodexHomesPrompts) {
  write_file(places.codex_prompts_dir / "codex.md", "C");
  write_file(places.home_dir / "prompts" / "tilde.md", "T");
  auto ws = [&](const std::string& name) {
    auto dir = root / name;
    fs::create_directories(dir);
    return dir;
  };
  // One folder per way of naming a Codex home. The folders must exist beforehand, since the import
  // does not create a missing workspace, as "gone" shows.
  const auto padded = ws("padded"), same = ws("same"), tilde = ws("tilde"), relative = ws("relative"),
             child = ws("child"), same_slash = ws("same-slash"), same_dot = ws("same-dot");
  write_file(places.legacy_identifier_dir / "workspaces" / "w1" / "prompts" / "own.md", "own");
  write_file(relative / "rel-codex" / "prompts" / "rel.md", "R");
  // The blanks around w1's path and w4's neighbour " ~ " must be trimmed. The last three entries,
  // one without an id and two that are not objects, must not make the import fail.
  const std::string json = R"([
    {"id": "w1", "path": "  )" + padded.string() + R"(  "},
    {"id": "w2", "path": ")" + same.string() + R"(", "settings": {"codexHome": "~/.codex"}},
    {"id": "w3", "path": ")" + tilde.string() + R"(", "settings": {"codexHome": " ~ "}},
    {"id": "w4", "path": ")" + relative.string() + R"(", "settings": {"codexHome": "rel-codex"}},
    {"id": "w5", "path": ")" + child.string() + R"(", "parentId": "w4"},
    {"id": "w6", "path": ")" + (root / "gone").string() + R"(", "settings": {"codexHome": "~"}},
    {"id": "w7", "path": ")" + same_slash.string() + R"(", "settings": {"codexHome": "~/.codex/"}},
    {"id": "w8", "path": ")" + same_dot.string() + R"(", "settings": {"codexHome": "~/./.codex"}},
    {"path": ")" + padded.string() + R"("},
    "not a workspace", 7
  ])";
  write_file(places.legacy_workspaces_json, json);
  EXPECT_EQ(run(), std::make_pair(std::string("<ok>"), std::string()));
  auto prompts_of = [](const fs::path& w) { return names(w / ".pallix" / "prompts"); };
  // No codex.md here: w1 names no Codex home, so it gets only the prompts stored under its own id.
  EXPECT_EQ(prompts_of(padded), "own.md");
  // "~/.codex" is the default Codex home, whose prompts go to the global folder, so they are not
  // copied a second time into the workspace.
  EXPECT_EQ(prompts_of(same), "");
  // The same Codex home written with a trailing slash or a "." in it.
  EXPECT_EQ(prompts_of(same_slash), "");
  EXPECT_EQ(prompts_of(same_dot), "");
  // " ~ " becomes the home folder itself, so the source is home/prompts/tilde.md.
  EXPECT_EQ(prompts_of(tilde), "tilde.md");
  // A relative Codex home is resolved against the workspace's own path, here relative/rel-codex.
  EXPECT_EQ(prompts_of(relative), "rel.md");
  // w5 has no setting and takes the one of its parent w4. "rel-codex" is still resolved against
  // the parent's path; the child's folder holds no such directory.
  EXPECT_EQ(prompts_of(child), "rel.md");
  EXPECT_FALSE(fs::exists(root / "gone"));
  EXPECT_EQ(names(places.global_prompts_dir), "codex.md");
  EXPECT_EQ(marker(), "1\n");
}

TEST_F(LegacyPrompts, AListThatIsNotAnArrayFailsWithoutTheMarkerAndCopiesAreSkippedLater) {
  write_file(places.codex_prompts_dir / "a.md", "A");
  write_file(places.legacy_workspaces_json, R"({"id": "w1"})");
  auto [result, err] = run();
  EXPECT_EQ(result, "parse " + places.legacy_workspaces_json.string() +
                        ": invalid type: a map, expected a sequence at line 1 column 1");
  // The failure is handed back to the caller, not printed by the import itself.
  EXPECT_EQ(err, "");
  EXPECT_EQ(marker(), "0\n");
  // The Codex prompts were copied although the list failed. Without the marker the next run goes
  // over them again, which is why existing targets must be left alone.
  EXPECT_EQ(names(places.global_prompts_dir), "a.md");

  // Differs from the source "A", so a second copy over it would be noticed.
  write_file(places.global_prompts_dir / "a.md", "edited since");
  write_file(places.legacy_workspaces_json, "[]");
  EXPECT_EQ(run(), std::make_pair(std::string("<ok>"), std::string()));
  EXPECT_EQ(read_file(places.global_prompts_dir / "a.md"), "edited since");
  EXPECT_EQ(marker(), "1\n");
}

TEST_F(LegacyPrompts, AFileThatCannotBeCopiedIsReportedAndSkipped) {
  const auto blocked = root / "blocked";
  fs::create_directories(blocked);
  // A regular file at this name keeps the prompts folder below it from being created, so the copy
  // has to fail.
  write_file(blocked / ".pallix", "a file where the prompt folder would go");
  const auto source = places.legacy_identifier_dir / "workspaces" / "w1" / "prompts" / "x.md";
  write_file(source, "X");
  write_file(places.legacy_workspaces_json, R"([{"id": "w1", "path": ")" + blocked.string() + R"("}])");
  auto [result, err] = run();
  EXPECT_EQ(result, "<ok>");
  // rfind with position 0 tests for a prefix; the system's reason that follows is left open.
  EXPECT_EQ(err.rfind("[prompts] skipping " + source.string() + " during legacy import: ", 0), 0u) << err;
  // One skipped file does not hold back the marker, so later starts will not try it again.
  EXPECT_EQ(marker(), "1\n");
}

// A workspace comes with its folders: a prompt folder, or the folder above it,
// that is a link out of the workspace takes no copy, and neither does a link
// standing at a prompt's name.
TEST_F(LegacyPrompts, LinksOutOfAWorkspaceAreNeverWrittenThrough) {
  const auto outside = root / "outside";
  fs::create_directories(outside / "prompts");
  write_file(outside / "victim.md", "untouched");
  const auto linked_top = root / "linked-top", linked_prompts = root / "linked-prompts", linked_name = root / "linked-name";
  for (const auto& w : {linked_top, linked_prompts, linked_name}) fs::create_directories(w);
  fs::create_directory_symlink(outside, linked_top / ".pallix");
  fs::create_directories(linked_prompts / ".pallix");
  fs::create_directory_symlink(outside / "prompts", linked_prompts / ".pallix" / "prompts");
  fs::create_directories(linked_name / ".pallix" / "prompts");
  // The target exists, so a copy that followed the link would overwrite "untouched".
  fs::create_symlink(outside / "victim.md", linked_name / ".pallix" / "prompts" / "victim.md");
  std::string json = "[";
  int n = 0;
  for (const auto& w : {linked_top, linked_prompts, linked_name}) {
    const std::string id = "w" + std::to_string(++n);
    // Each workspace is offered a prompt with the link's name and one with a free name, so both
    // overwriting and adding a file outside would show.
    write_file(places.legacy_identifier_dir / "workspaces" / id / "prompts" / "victim.md", "IMPORTED");
    write_file(places.legacy_identifier_dir / "workspaces" / id / "prompts" / "fresh.md", "F");
    // n has already been raised, so the first entry, with n = 1, gets no comma.
    json += std::string(n > 1 ? "," : "") + R"({"id": ")" + id + R"(", "path": ")" + w.string() + R"("})";
  }
  write_file(places.legacy_workspaces_json, json + "]");
  auto [result, err] = run();
  EXPECT_EQ(result, "<ok>");
  EXPECT_EQ(names(outside), "prompts victim.md");
  EXPECT_EQ(names(outside / "prompts"), "");
  EXPECT_EQ(read_file(outside / "victim.md"), "untouched");
  EXPECT_NE(err.find(": a link leads outside its folder"), std::string::npos) << err;
  // Beside the link, the workspace's own folder still takes the other prompt.
  EXPECT_EQ(names(linked_name / ".pallix" / "prompts"), "fresh.md victim.md");
  // The link was neither followed nor replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(linked_name / ".pallix" / "prompts" / "victim.md"));
  EXPECT_EQ(marker(), "1\n");
}

}  // namespace
