// The shipped creator skill copied into the Codex skill folders: fixture
// sources handed to the installer, the marker as written and read back, the
// command through the dispatcher and through the real program's bridge, and
// the pinned Codex CLI offering the installed skill to its model.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hub_test_home.hpp"
#include "platform/env.hpp"
#include "skills_hub/bundled_skills.hpp"
#include "skills_hub/fsutil.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/fake_model_api.hpp"
#include "support/peers.hpp"
#include "support/workspace_desk.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::write_file;
namespace bs = skills_hub::bundled_skills;

// SetUp creates only the Codex folder. Each test writes its own files under source, then calls
// install() or action() and looks at what landed in copy. The source folder does not exist until a
// test fills it, so an install before that finds no skill.
class CreatorSkill : public skills_hub_tests::HubHome {
 protected:
  CreatorSkill() : HubHome("creator-skill") {}
  void SetUp() override {
    HubHome::SetUp();
    fs::create_directories(codex_root);
  }
  // The report of one install from the given candidates, as the command answers it.
  ojson install(const std::vector<fs::path>& candidates) { return skills_hub::to_json(bs::install_bundled_skill(candidates)); }
  ojson install() { return install({source}); }
  // Folds the report of a one-target install into one string that a test can compare: the bare
  // action when the error is null, otherwise action and error joined, as in "failed: bundled skill
  // ... is empty". Any other number of targets yields the whole report, so the failed comparison
  // prints it.
  std::string action() {
    auto report = install();
    if (report["targets"].size() != 1) return "targets: " + report.dump();
    const auto& t = report["targets"][0];
    return t["action"].get<std::string>() + (t["error"].is_null() ? "" : ": " + t["error"].get<std::string>());
  }
  // Reads from disk on every call, so a test sees the marker as the last install left it. The
  // ordered type keeps the keys in file order, and text that is not JSON throws.
  ojson marker() { return ojson::parse(read_file(copy / ".pallix-managed.json")); }

  // These initialisers run while the fixture is constructed, before SetUp, so root and home must
  // already be set by the HubHome constructor. Setting them in its SetUp instead would leave all
  // three paths wrong.
  const fs::path source = root / "res" / "skills" / "pallix-plugin-creator";
  const fs::path codex_root = home / ".orvane-desk" / "codex-home";
  const fs::path copy = codex_root / "skills" / "pallix-plugin-creator";
};

TEST_F(CreatorSkill, TakesTheFirstCandidateHoldingTheManifest) {
  fs::create_directories(root / "empty");
  // A folder that bears the manifest's name: the candidate must hold SKILL.md as a file, so a bare
  // existence check would wrongly accept this one.
  fs::create_directories(root / "dir-manifest" / "SKILL.md");
  // With no usable candidate the source is null and the target list is empty, although the Codex
  // root exists. Nothing is created.
  EXPECT_EQ(install({root / "missing", root / "empty", root / "dir-manifest"}).dump(), R"({"source":null,"targets":[]})");
  EXPECT_FALSE(fs::exists(copy));

  write_file(source / "SKILL.md", "---\nname: creator\n---\n");
  write_file(root / "second" / "SKILL.md", "other");
  // The empty folder is passed over, then source wins over second, which also holds a manifest.
  // Order alone decides between the two.
  auto report = install({root / "empty", source, root / "second"});
  // Comparing dumps of ordered JSON pins the key order as well as the values. The extra braces
  // after "targets" make it an array of one object.
  EXPECT_EQ(report.dump(), ojson({{"source", source.string()},
                                  {"targets", {{{"root", (codex_root / "skills").string()},
                                                {"path", copy.string()},
                                                {"action", "written"},
                                                {"error", nullptr}}}}})
                               .dump());
  EXPECT_EQ(read_file(copy / "SKILL.md"), "---\nname: creator\n---\n");

  // Without a Codex root there is nowhere to put it.
  fs::remove_all(codex_root);
  // The source is still reported, because finding it does not depend on there being a target. The
  // installer must not create the missing root itself.
  EXPECT_EQ(install().dump(), ojson({{"source", source.string()}, {"targets", ojson::array()}}).dump());
  EXPECT_FALSE(fs::exists(codex_root));
}

TEST_F(CreatorSkill, WritesOnceThenStaysCurrentAndDropsStaleFiles) {
  write_file(source / "SKILL.md", "---\nname: creator\n---\n");
  write_file(source / "refs" / "layout.md", "layout");
  write_file(source / "b.md", "b");
  // A marker and a link inside the source, both of which the copy has to leave out: the marker
  // there must be the installer's own, and linked.md must not appear at all.
  write_file(source / ".pallix-managed.json", "{}");
  fs::create_symlink(source / "b.md", source / "linked.md");
  EXPECT_EQ(action(), "written");
  EXPECT_EQ(action(), "current");

  // The marker: two-space indentation, no trailing line feed, "/" in paths,
  // files in segment order, nothing of the source's own marker or links.
  const std::string text = read_file(copy / ".pallix-managed.json");
  const ojson m = ojson::parse(text);
  // Parsing and dumping again with an indent of two must give back the exact bytes. This works
  // only because ojson keeps the key order of the file.
  EXPECT_EQ(text, m.dump(2));
  EXPECT_EQ(skills_hub_tests::key_order(m), (std::vector<std::string>{"managedBy", "skill", "sourceHash", "files"}));
  EXPECT_EQ(m["managedBy"], "pallix");
  EXPECT_EQ(m["skill"], "pallix-plugin-creator");
  EXPECT_EQ(m["files"].dump(), R"(["SKILL.md","b.md","refs/layout.md"])");
  EXPECT_EQ(m["sourceHash"].get<std::string>().size(), 64u);
  // symlink_status looks at the entry itself. A plain exists would follow a link and miss one
  // whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "linked.md")));

  // b.md leaves the source: the copy loses it, folders and foreign files stay.
  write_file(copy / "mine.txt", "the user's");
  fs::remove(source / "b.md");
  fs::remove(source / "linked.md");
  write_file(source / "SKILL.md", "---\nname: creator v2\n---\n");
  EXPECT_EQ(action(), "written");
  EXPECT_FALSE(fs::exists(copy / "b.md"));
  EXPECT_TRUE(fs::exists(copy / "mine.txt"));
  EXPECT_EQ(read_file(copy / "SKILL.md"), "---\nname: creator v2\n---\n");
  EXPECT_EQ(marker()["files"].dump(), R"(["SKILL.md","refs/layout.md"])");
  // m still holds the marker parsed before the source changed, so this compares the old hash with
  // the new one.
  EXPECT_NE(marker()["sourceHash"], m["sourceHash"]);
}

// The file list in the marker is plain text on disk that anyone can edit, so the removal of stale
// files must not follow it out of the copy. Each planted entry tries a different way out, next to
// one ordinary stale file that does have to go.
TEST_F(CreatorSkill, AStaleEntryOutsideTheCopyIsNotDeleted) {
  write_file(source / "SKILL.md", "one");
  EXPECT_EQ(action(), "written");
  // This is where "../x" leads when it is resolved from the copy.
  const fs::path outside = codex_root / "skills" / "x";
  write_file(outside, "keep");
  write_file(codex_root / "abs.txt", "keep");
  write_file(copy / "sub" / "inner.md", "gone");
  fs::create_directories(root / "elsewhere");
  write_file(root / "elsewhere" / "f.md", "keep");
  // "through/f.md" has no ".." and is not absolute, so it looks like a path inside the copy. Only
  // the link shows that it ends up in elsewhere.
  fs::create_symlink(root / "elsewhere", copy / "through");
  auto m = marker();
  // Of these entries SKILL.md is still in the source and is rewritten, while sub/inner.md is stale
  // and deleted. "sub" names a folder, which stays even once it is empty.
  m["files"] = {"SKILL.md", "../x", (codex_root / "abs.txt").string(), "sub/inner.md", "sub", "through/f.md"};
  // A hash that differs from the source forces a new write. With the matching hash the install
  // would answer "current" and the stale entries would never be tried.
  m["sourceHash"] = "old";
  write_file(copy / ".pallix-managed.json", m.dump(2));
  EXPECT_EQ(action(), "written");
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_EQ(read_file(codex_root / "abs.txt"), "keep");
  EXPECT_EQ(read_file(root / "elsewhere" / "f.md"), "keep");
  EXPECT_FALSE(fs::exists(copy / "sub" / "inner.md"));
  EXPECT_TRUE(fs::is_directory(copy / "sub"));
}

// Each case plants something at the copy's path that the installer cannot claim as its own. The
// answer must be "conflict" with the content unchanged.
TEST_F(CreatorSkill, LeavesWhatItDidNotMakeAlone) {
  write_file(source / "SKILL.md", "ours");
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a folder without a marker", [&] { write_file(copy / "SKILL.md", "theirs"); }},
      {"another tool's marker",
       [&] {
         write_file(copy / "SKILL.md", "theirs");
         // The skill name is right and only managedBy differs; the next case turns this round.
         // Both fields have to match before the folder counts as managed.
         write_file(copy / ".pallix-managed.json",
                    R"({"managedBy":"other","skill":"pallix-plugin-creator","sourceHash":"h","files":["SKILL.md"]})");
       }},
      {"a marker for another skill",
       [&] {
         write_file(copy / "SKILL.md", "theirs");
         write_file(copy / ".pallix-managed.json",
                    R"({"managedBy":"pallix","skill":"other","sourceHash":"h","files":["SKILL.md"]})");
       }},
      {"a link to a folder",
       [&] {
         write_file(root / "theirs" / "SKILL.md", "theirs");
         fs::create_directories(copy.parent_path());
         fs::create_directory_symlink(root / "theirs", copy);
       }},
      {"a file", [&] { write_file(copy, "theirs"); }},
  };
  for (const auto& c : cases) {
    c.plant();
    EXPECT_EQ(action(), "conflict") << c.what;
    // is_directory follows links, so the link case reads SKILL.md through the link. In the plain
    // file case the copy itself holds the text.
    const fs::path manifest = fs::is_directory(copy) ? copy / "SKILL.md" : copy;
    EXPECT_EQ(read_file(manifest), "theirs") << c.what;
    // Clears the path for the next case, since a leftover folder would stop the last one from
    // writing a file there. In the link case the target goes first, so remove_path meets a
    // dangling link.
    fs::remove_all(root / "theirs");
    skills_hub::fsutil::remove_path(copy);
  }
}

TEST_F(CreatorSkill, ReadsTheMarkerStrictly) {
  write_file(source / "SKILL.md", "ours");
  EXPECT_EQ(action(), "written");
  // The true hash makes the outcomes distinct: a marker that parses gives "current", and one that
  // is rejected gives "conflict".
  const std::string hash = marker()["sourceHash"];
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {R"(["pallix","pallix-plugin-creator",")" + hash + R"(",["SKILL.md"]])", "current"},
      {R"({"files":[],"sourceHash":")" + hash + R"(","skill":"pallix-plugin-creator","managedBy":"pallix","x":1})", "current"},
      {R"(["pallix","pallix-plugin-creator",")" + hash + R"("])", "conflict"},
      {R"({"managedBy":"pallix","skill":"pallix-plugin-creator","sourceHash":")" + hash + R"("})", "conflict"},
      {R"({"managedBy":"pallix","managedBy":"pallix","skill":"pallix-plugin-creator","sourceHash":")" + hash +
           R"(","files":[]})",
       "conflict"},
      {"not json", "conflict"},
  };
  for (const auto& c : cases) {
    write_file(copy / ".pallix-managed.json", c.text);
    EXPECT_EQ(action(), c.want) << c.text;
    // Neither outcome rewrites the marker, not even into its usual form.
    EXPECT_EQ(read_file(copy / ".pallix-managed.json"), c.text);
  }
  // An install reports just "conflict" for a bad marker, so the parser is called directly to check
  // the reason it gives.
  auto missing = skills_hub::parse_managed_meta(R"({"managedBy":"a","skill":"b","sourceHash":"c"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `files`"), std::string::npos) << missing.error();
  auto repeated = skills_hub::parse_managed_meta(R"({"managedBy":"a","managedBy":"a","skill":"b","sourceHash":"c","files":[]})");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().find("duplicate field `managedBy`"), std::string::npos) << repeated.error();
}

TEST_F(CreatorSkill, FailsATargetWithoutCopyingLinksOrTheMarker) {
  write_file(root / "real.md", "real");
  fs::create_directories(source);
  // The link satisfies the search for a manifest, so the source is accepted. Copying then skips
  // links and the source's marker, which leaves no files, and the target fails as empty.
  fs::create_symlink(root / "real.md", source / "SKILL.md");
  write_file(source / ".pallix-managed.json", "{}");
  EXPECT_EQ(action(), "failed: bundled skill " + source.string() + " is empty");
  EXPECT_FALSE(fs::exists(copy));

  // A folder of the copy that became a link is not written through.
  fs::remove(source / "SKILL.md");
  write_file(source / "SKILL.md", "ours");
  write_file(source / "refs" / "a.md", "a");
  EXPECT_EQ(action(), "written");
  fs::remove_all(copy / "refs");
  fs::create_directories(root / "outside");
  fs::create_directory_symlink(root / "outside", copy / "refs");
  // A valid marker with an outdated hash gets the install past both "conflict" and "current", so
  // that it really tries to write refs/a.md.
  write_file(copy / ".pallix-managed.json", R"({"managedBy":"pallix","skill":"pallix-plugin-creator","sourceHash":"old","files":[]})");
  auto result = action();
  // Only the start of the message is compared; the rest is appended to the output if the check
  // fails.
  EXPECT_TRUE(result.starts_with("failed: write " + (copy / "refs" / "a.md").string())) << result;
  EXPECT_FALSE(fs::exists(root / "outside" / "a.md"));
}

// The command as the front end calls it: the dispatcher finds the skill of the
// source tree, and the program of the build tree its own shipped copy.
TEST(CreatorSkillCommand, InstallsTheShippedSkillThroughTheDispatcher) {
  testing_support::WorkspaceDesk d{"creator-cmd"};
  const fs::path codex_skills = d.app_home / "codex-home" / "skills";
  // Without a codex-home folder the command still succeeds, with an empty target list. The folder
  // is created only after this call for that reason.
  EXPECT_EQ(d.payload("creator_skill_install", json::object())["targets"], ojson::array());
  fs::create_directories(d.app_home / "codex-home");
  auto first = d.payload("creator_skill_install", json::object());
  ASSERT_EQ(first["targets"].size(), 1u) << first.dump();
  EXPECT_EQ(first["source"], (fs::path(ORVANE_SOURCE_DIR) / "resources" / "skills" / "pallix-plugin-creator").string());
  EXPECT_EQ(first["targets"][0]["action"], "written");
  EXPECT_EQ(first["targets"][0]["path"], (codex_skills / "pallix-plugin-creator").string());
  const std::string manifest = read_file(codex_skills / "pallix-plugin-creator" / "SKILL.md");
  EXPECT_TRUE(manifest.starts_with("---\nname: pallix-plugin-creator\ndescription: ")) << manifest;
  EXPECT_EQ(d.payload("creator_skill_install", json::object())["targets"][0]["action"], "current");
}

TEST(CreatorSkillCommand, TheRealProgramInstallsItsOwnSkill) {
  testing_support::ScratchDir scratch{"desk-creator"};
  const fs::path home = fs::canonical(scratch.path());
  testing_support::DeskProcess desk(home, {});
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  // Created while the program is already running, so the command has to look for the Codex folder
  // when it is called and not just at launch.
  fs::create_directories(desk.app_home() / "codex-home");
  auto answer = page->call("creator_skill_install", json::object());
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  const auto& report = answer["payload"];
  EXPECT_EQ(report["source"], (fs::path(ORVANE_DESK_EXE).parent_path() / "resources" / "skills" / "pallix-plugin-creator").string());
  ASSERT_EQ(report["targets"].size(), 1u) << report.dump();
  EXPECT_EQ(report["targets"][0]["action"], "written") << report.dump();
  const fs::path copy = desk.app_home() / "codex-home" / "skills" / "pallix-plugin-creator";
  // The copy came from the folder beside the executable but is compared with the source tree, so a
  // build whose shipped skill lags behind the sources fails here.
  EXPECT_EQ(read_file(copy / "SKILL.md"),
            read_file(fs::path(ORVANE_SOURCE_DIR) / "resources" / "skills" / "pallix-plugin-creator" / "SKILL.md"));
  EXPECT_EQ(json::parse(read_file(copy / ".pallix-managed.json"))["managedBy"], "pallix");
}

// The Codex CLI, with its home at the private Codex home the skill went into,
// offers the skill to its model.
TEST(CreatorSkillCommand, ThePinnedCodexCliOffersTheSkill) {
  auto codex = testing_support::pinned_cli("codex");
  if (!codex) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("codex");
  testing_support::WorkspaceDesk d{"creator-codex"};
  const fs::path codex_home = d.app_home / "codex-home";
  fs::create_directories(codex_home);
  auto report = d.payload("creator_skill_install", json::object());
  ASSERT_EQ(report["targets"][0]["action"], "written") << report.dump();

  // No replies are prepared, because the test needs only the request that the CLI sends, not a
  // finished conversation.
  testing_support::FakeModelApi api(json{{"replies", json::array()}});
  // Sends the CLI to the local fake server. env_key names the variable that the run below has to
  // supply.
  write_file(codex_home / "config.toml",
             "model = \"gpt-fake\"\nmodel_provider = \"fake\"\n[model_providers.fake]\nname = \"fake\"\nbase_url = \"" +
                 api.base_url() + "/v1\"\nwire_api = \"responses\"\nenv_key = \"FAKE_API_KEY\"\n");
  // CODEX_HOME must be the folder the skill was installed into, as it is what connects the install
  // with this run.
  auto ran = testing_support::run_cli(*codex, {"exec", "--skip-git-repo-check", "say hello"}, d.home, d.ws,
                                      {{"CODEX_HOME", codex_home.string()}, {"FAKE_API_KEY", "sk-fake"}}, 120);
  ASSERT_TRUE(ran.ran) << ran.stderr_text;
  auto requests = api.model_requests();
  ASSERT_FALSE(requests.empty()) << ran.stdout_text << ran.stderr_text;
  // The pinned CLI lists each skill by name and file, its own system skills
  // too, and leaves the descriptions out.
  const std::string first = requests.front()["body"].dump();
  const auto listed = first.find("- pallix-plugin-creator: (file: ");
  ASSERT_NE(listed, std::string::npos) << first.substr(0, 4000);
  EXPECT_NE(first.find("`" + (codex_home / "skills").string() + "`"), std::string::npos) << first.substr(listed, 1000);
  // The search starts at the skill's own entry, so a path earlier in the request cannot satisfy
  // it.
  EXPECT_NE(first.find("/pallix-plugin-creator/SKILL.md)", listed), std::string::npos) << first.substr(listed, 1000);
}

}  // namespace
