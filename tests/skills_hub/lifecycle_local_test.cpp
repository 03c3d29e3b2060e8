// A skill imported from an agent's folder through its whole life, as the
// front end drives it over the loopback bridge and the real dispatcher in a
// temporary HOME: import, target changes with links and copies, uninstall
// into the trash, restore inside and after the window, deletion of the
// agents' copies, read-only sources and a user's own folder.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/dir_link.hpp"
#include "platform/env.hpp"
#include "skills_hub/fsutil.hpp"
#include "skills_hub/lifecycle.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/hub_test_home.hpp"
#include "support/temp_home.hpp"
#include "support/workspace_desk.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::write_file;

// Walks skills through import, target changes, uninstall, restore and deletion, and after each
// step compares the registry, the activity log, the store, the trash and the agents' folders.
// mutate() is for steps that must work, refusal() for those where the outcome itself is the point.
// The long tests are chains: each step starts from the files the last one left, so steps cannot be
// moved or dropped on their own. The member now is the hub's clock, which decides both the restore
// window and the names of trash folders.
class HubLifecycle : public ::testing::Test {
 protected:
  static constexpr const char* kMoved[] = {
      "PALLIX_SKILLS_HUB_HOME", "CLAUDE_CONFIG_DIR", "KIMI_CODE_HOME", "GROK_HOME",      "PI_CODING_AGENT_DIR",
      "OMP_CODING_AGENT_DIR",   "DSH_HOME",          "ANTIGRAVITY_HOME", "GEMINI_DIR",   "XDG_CONFIG_HOME",
      "HERMES_HOME"};
  void SetUp() override {
    for (auto* v : kMoved) platform::env::unset(v);
    // Looks the member up at each call, so changing now between two steps moves the hub's time.
    skills_hub::services().now_ms = [this] { return now; };
  }
  void TearDown() override {
    // Zero lets links be made again if a test ended while the failure was still switched on.
    platform::fail_dir_links_for_tests(0);
    for (auto* v : kMoved) platform::env::reset(v);
    skills_hub::services() = skills_hub::default_services();
  }
  ojson mutate(const std::string& action, const json& payload) {
    auto frame = d.call("skills_hub_mutate", {{"action", action}, {"payload", payload}});
    if (!frame.value("ok", false)) {
      ADD_FAILURE() << action << " failed: " << frame.dump();
      return nullptr;
    }
    return frame["payload"];
  }
  // "code: message" of a failed call, "<ok>" for a success.
  std::string refusal(const std::string& action, const json& payload) {
    // The action is really carried out if nothing refuses it, so an expected "<ok>" changes the
    // state for the steps after it.
    auto frame = d.call("skills_hub_mutate", {{"action", action}, {"payload", payload}});
    if (frame.value("ok", false)) return "<ok>";
    return frame["error"]["code"].get<std::string>() + ": " + frame["error"]["message"].get<std::string>();
  }
  ojson registry() { return ojson::parse(read_file(hub / "registry.json")); }
  std::vector<ojson> activity() {
    std::vector<ojson> out;
    std::string text = read_file(hub / "activity.jsonl");
    // Moves from newline to newline, so text after the last newline is not returned. For "a\nb\n"
    // it takes [0,1), continues at 2, takes [2,3) and stops at 4.
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(ojson::parse(text.substr(at, nl - at)));
    return out;
  }
  // Condenses the result rows for comparison: "+" for success, "-" for failure, then "k" where the
  // folder was kept, as in "claude+ agents+k".
  static std::string row_text(const ojson& rows) {
    std::string out;
    for (const auto& r : rows) {
      if (!out.empty()) out += ' ';
      out += r["target"].get<std::string>() + (r["ok"].get<bool>() ? "+" : "-");
      // The key is tested first because ordinary rows do not carry "kept".
      if (r.contains("kept") && r["kept"].get<bool>()) out += "k";
    }
    return out;
  }

  testing_support::WorkspaceDesk d{"hub-life"};
  const fs::path hub = d.app_home / "skills-hub";
  const fs::path claude = d.home / ".claude" / "skills";
  const fs::path codex = d.app_home / "codex-home" / "skills";
  const fs::path agents = d.home / ".agents" / "skills";
  // One target id, three folders: placing or removing "agy" has to reach each of them.
  const std::vector<fs::path> agy = {d.home / ".gemini/antigravity-cli/skills", d.home / ".gemini/antigravity/skills",
                                     d.home / ".gemini/antigravity-ide/skills"};
  std::int64_t now = 1'700'000'000'000;
};

TEST_F(HubLifecycle, TrashNames) {
  // The name is the directory in base64 followed by the time in milliseconds: the three bytes of
  // "pdf" become "cGRm".
  EXPECT_EQ(skills_hub::lifecycle::trash_name("pdf", 42), "cGRm-42");
  // Encoding removes the slash, so a nested directory still gives a single folder name.
  EXPECT_EQ(skills_hub::lifecycle::trash_name("a/b", 42), "YS9i-42");
  // These bytes would be "+/8=" in ordinary base64. The URL alphabet turns "+" and "/" into "-"
  // and "_", and the padding is dropped.
  EXPECT_EQ(skills_hub::lifecycle::trash_name("\xfb\xff", 1), "-_8-1");
}

TEST_F(HubLifecycle, ALocalSkillFromImportToRestore) {
  write_file(claude / "pdf" / "SKILL.md", "---\nname: PDF tools\ndescription: Reads PDFs\n---\nbody\n");
  write_file(claude / "pdf" / "notes.txt", "the user's notes");

  // Import with no targets: the copy, the entry, placed where it was found.
  auto imported = mutate("import_local", {{"directory", "pdf"}});
  const fs::path managed = hub / "managed" / "pdf";
  EXPECT_EQ(read_file(managed / "notes.txt"), "the user's notes");
  const ojson& skill = imported["skill"];
  // Compared with an entry installed from a repository, sourcePath stands where sourceSignature
  // would be.
  EXPECT_EQ(skills_hub_tests::key_order(skill), (std::vector<std::string>{"id", "key", "name", "description", "directory", "sourceDirectory",
                                            "readmeUrl", "repoOwner", "repoName", "repoBranch", "installedAt",
                                            "contentHash", "sourcePath", "targets", "managed"}));
  EXPECT_EQ(skill["id"], "local:pdf");
  EXPECT_EQ(skill["name"], "PDF tools");
  EXPECT_EQ(skill["description"], "Reads PDFs");
  EXPECT_EQ(skill["sourcePath"], (claude / "pdf").string());
  // No targets were given, so the skill is assigned to the agent in whose folder it was found.
  EXPECT_EQ(skill["targets"], ojson::array({"claude"}));
  EXPECT_EQ(skill["contentHash"], skills_hub::fsutil::content_hash(managed));
  EXPECT_FALSE(fs::is_symlink(claude / "pdf")) << "the origin stays the user's folder";
  EXPECT_EQ(activity().back()["action"], "import");
  EXPECT_EQ(activity().back()["targets"], ojson::array({"claude"}));

  // The same again: the stored entry, nothing written.
  const std::string before = read_file(hub / "registry.json");
  const auto lines = activity().size();
  auto again = mutate("import_local", {{"directory", "pdf"}});
  // A repeated import answers without targetResults, since nothing was placed.
  EXPECT_EQ(again.dump(), (ojson{{"ok", true}, {"skill", skill}}).dump());
  EXPECT_EQ(read_file(hub / "registry.json"), before);
  EXPECT_EQ(activity().size(), lines);

  // Three targets: the origin untouched, links elsewhere.
  auto set = mutate("set_targets", {{"id", "local:pdf"}, {"targets", {"claude", "codex", "agy"}}});
  // These 26 characters cover the first four rows. Kimi and grok were not chosen and still get a
  // row, because a sync visits the other targets as well to take the skill out.
  EXPECT_EQ(row_text(set["targetResults"]).substr(0, 26), "claude+ codex+ kimi+ grok+");
  for (const auto& r : set["targetResults"]) EXPECT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(read_file(claude / "pdf" / "notes.txt"), "the user's notes");
  EXPECT_FALSE(fs::is_symlink(claude / "pdf"));
  EXPECT_EQ(fs::read_symlink(codex / "pdf"), managed);
  for (const auto& folder : agy) EXPECT_EQ(fs::read_symlink(folder / "pdf"), managed) << folder;
  EXPECT_EQ(registry()["skills"][0]["targets"], ojson::array({"claude", "codex", "agy"}));

  // Links cannot be made: a copy in codex, and the next sync replaces it.
  platform::fail_dir_links_for_tests(EPERM);
  mutate("set_targets", {{"id", "local:pdf"}, {"targets", {"codex"}}});
  // Codex held a working link before this call, and still ends up with a real folder.
  ASSERT_FALSE(fs::is_symlink(codex / "pdf"));
  EXPECT_EQ(read_file(codex / "pdf" / "notes.txt"), "the user's notes");
  for (const auto& folder : agy) EXPECT_FALSE(fs::exists(folder)) << "emptied skill folders are pruned";
  // The copy is a plain folder now, so the hub has to recognise it as its own; a foreign folder
  // would be reported as being in the way.
  auto copied = mutate("set_targets", {{"id", "local:pdf"}, {"targets", {"codex"}}});
  // Rows come in a fixed order, with codex second after claude.
  EXPECT_EQ(copied["targetResults"][1], (ojson{{"target", "codex"}, {"ok", true}, {"error", nullptr}}));
  EXPECT_EQ(read_file(codex / "pdf" / "SKILL.md"), read_file(managed / "SKILL.md"));
  platform::fail_dir_links_for_tests(0);
  EXPECT_TRUE(fs::exists(claude / "pdf" / "notes.txt")) << "set_targets without claude keeps the origin";

  // Uninstall: the copy into the trash, the codex copy taken out.
  auto gone = mutate("uninstall", {{"id", "local:pdf"}});
  EXPECT_EQ(gone["trashed"], true);
  EXPECT_EQ(gone["restoreId"], "local:pdf");
  // The restore window is 300,000 ms, five minutes; the clock steps below sit just on either side
  // of it.
  EXPECT_EQ(gone["ttlMs"], 300000);
  EXPECT_EQ(skills_hub_tests::key_order(gone), (std::vector<std::string>{"ok", "trashed", "restoreId", "ttlMs", "targetResults"}));
  const std::string trash_name = "cGRm-" + std::to_string(now);
  EXPECT_TRUE(fs::exists(hub / ".trash" / trash_name / "notes.txt"));
  EXPECT_FALSE(fs::exists(managed));
  EXPECT_FALSE(fs::exists(codex / "pdf"));
  EXPECT_EQ(read_file(claude / "pdf" / "notes.txt"), "the user's notes") << "the origin is kept";
  auto trashed = registry()["skills"][0];
  EXPECT_EQ(trashed["trashedAt"], now);
  EXPECT_EQ(trashed["trashedDirectory"], trash_name);
  // The targets are emptied on uninstall, so the old list is kept here for restore to place the
  // skill again.
  EXPECT_EQ(trashed["previousTargets"], ojson::array({"codex"}));
  EXPECT_EQ(trashed["targets"], ojson::array());
  EXPECT_EQ(activity().back()["action"], "uninstall");

  // Restore just inside the window.
  now += 299'999;
  auto back = mutate("restore", {{"id", "local:pdf"}});
  EXPECT_EQ(back["skill"]["targets"], ojson::array({"codex"}));
  EXPECT_FALSE(back["skill"].contains("trashedAt"));
  EXPECT_EQ(read_file(managed / "notes.txt"), "the user's notes");
  // Links work again by now, so restore places a link where a copy had been before the uninstall.
  EXPECT_EQ(fs::read_symlink(codex / "pdf"), managed);
  EXPECT_FALSE(fs::exists(hub / ".trash" / trash_name));
  EXPECT_EQ(activity().back()["action"], "restore");

  // The refusals of restore.
  EXPECT_EQ(refusal("restore", {{"id", "local:pdf"}}), "not_found: Nothing to restore");
  EXPECT_EQ(refusal("restore", {{"id", "nobody"}}), "internal: Nothing to restore");
  mutate("uninstall", {{"id", "local:pdf"}});
  // The clock has moved since the first uninstall, so this trash folder gets a different name.
  const std::string second_trash = "cGRm-" + std::to_string(now);
  now += 300'001;
  EXPECT_EQ(refusal("restore", {{"id", "local:pdf"}}), "conflict: Restore window expired");
  EXPECT_TRUE(fs::exists(hub / ".trash" / second_trash)) << "a late restore leaves the copy for the purge";
  // Back to 299,999 ms after the uninstall. Outside the window the expiry would be reported again,
  // and the missing folder could not be tested.
  now -= 2;
  fs::remove_all(hub / ".trash" / second_trash);
  EXPECT_EQ(refusal("restore", {{"id", "local:pdf"}}), "not_found: Trashed copy is missing");
  // A trashed entry no longer blocks deleting the agents' copies.
  EXPECT_EQ(refusal("delete_local", {{"directory", "pdf"}, {"targets", {"codex"}}}), "<ok>");
  EXPECT_EQ(read_file(claude / "pdf" / "notes.txt"), "the user's notes");

  // Re-imported, then emptied targets, then a refused id before anything changes.
  EXPECT_EQ(refusal("uninstall", {{"id", "local:pdf"}}), "<ok>");  // drops the entry: nothing to trash
  // Stops the test here if the entry is still there, because the import below would then not start
  // afresh.
  ASSERT_EQ(registry()["skills"].size(), 0u);
  mutate("import_local", {{"directory", "pdf"}, {"targets", {"claude", "codex", "kimi"}}});
  const fs::path kimi = d.home / ".kimi-code" / "skills";
  EXPECT_TRUE(fs::is_symlink(kimi / "pdf"));
  // An empty list takes out the links but keeps both the entry and the user's folder the skill
  // came from.
  mutate("set_targets", {{"id", "local:pdf"}, {"targets", json::array()}});
  EXPECT_FALSE(fs::exists(kimi)) << "the emptied folder is pruned";
  EXPECT_FALSE(fs::exists(codex / "pdf"));
  EXPECT_EQ(read_file(claude / "pdf" / "notes.txt"), "the user's notes");
  EXPECT_EQ(registry()["skills"][0]["targets"], ojson::array());
  mutate("set_targets", {{"id", "local:pdf"}, {"targets", {"codex"}}});
  const std::string placed = read_file(hub / "registry.json");
  // The valid "kimi" stands before the wrong "Claude", so this shows that the whole list is
  // checked before the first target is touched.
  EXPECT_EQ(refusal("set_targets", {{"id", "local:pdf"}, {"targets", {"kimi", "Claude"}}}),
            "invalid_input: Unsupported target: Claude");
  EXPECT_FALSE(fs::exists(kimi));
  EXPECT_TRUE(fs::is_symlink(codex / "pdf"));
  EXPECT_EQ(read_file(hub / "registry.json"), placed);
  // The same message comes with different codes: "internal" from set_targets, "not_found" from
  // uninstall.
  EXPECT_EQ(refusal("set_targets", {{"id", "nobody"}, {"targets", {"codex"}}}), "internal: Managed skill not found");
  EXPECT_EQ(refusal("uninstall", {{"id", "nobody"}}), "not_found: Managed skill not found");

  // delete_local of a managed directory, then after its uninstall.
  EXPECT_EQ(refusal("delete_local", {{"directory", "pdf"}}),
            "conflict: This skill is managed by the app; uninstall it instead of deleting the engine copies");
  // Once the entry is in the trash it no longer protects the agents' folders from delete_local.
  mutate("uninstall", {{"id", "local:pdf"}});
  write_file(kimi / "pdf" / "SKILL.md", "a stray copy");
  // Without a target list delete_local goes through all fourteen targets, including those that
  // hold nothing, and reports each as a success.
  auto deleted = mutate("delete_local", {{"directory", "pdf"}});
  EXPECT_EQ(deleted["targetResults"].size(), 14u);
  EXPECT_FALSE(fs::exists(kimi / "pdf")) << "delete_local takes whatever is there";
  EXPECT_FALSE(fs::exists(claude / "pdf")) << "the user's own folder too: that is what was asked";
  for (const auto& row : deleted["targetResults"]) EXPECT_EQ(row["ok"], true) << row;
  EXPECT_EQ(activity().back()["action"], "delete_local");
  EXPECT_EQ(activity().back()["targets"].size(), 14u);
}

TEST_F(HubLifecycle, ReadOnlySourcesAndAUsersOwnFolder) {
  const fs::path system = d.app_home / "codex-home" / "skills" / ".system" / "sys-skill";
  write_file(system / "SKILL.md", "---\nname: sys\n---\n");
  // The test writes no folder for the first name, so the name alone is enough for the refusal; the
  // second is read-only because of the .system folder it lies in.
  const std::string kinds[][2] = {
      {"pallix-plugin-creator", "builtin"},
      {"sys-skill", "system"},
  };
  for (auto& [dir, kind] : kinds) {
    EXPECT_EQ(refusal("import_local", {{"directory", dir}}),
              "readonly: This skill is provided by the app or a plugin (" + kind +
                  "); importing it as a managed copy is not supported");
    EXPECT_EQ(refusal("delete_local", {{"directory", dir}}),
              "readonly: This skill is provided by the app, the engine, or a plugin (" + kind +
                  "); it is read-only here");
  }
  // Hidden, nested hidden, empty and climbing names. These two actions answer with "internal",
  // while install uses "invalid_input" for the same message.
  for (const char* bad : {".x", "a/.x", "", "../pdf"}) {
    EXPECT_EQ(refusal("import_local", {{"directory", bad}}), "internal: Invalid skill directory") << bad;
    EXPECT_EQ(refusal("delete_local", {{"directory", bad}}), "internal: Invalid skill directory") << bad;
  }
  EXPECT_EQ(refusal("import_local", {{"directory", "ghost"}}), "not_found: Local skill not found");
  write_file(claude / "pdf" / "SKILL.md", "---\nname: pdf\n---\n");
  EXPECT_EQ(refusal("import_local", {{"directory", "pdf"}, {"targets", {"nope"}}}),
            "invalid_input: Unsupported target: nope");
  EXPECT_FALSE(fs::exists(hub / "managed" / "pdf")) << "refused before the copy";

  // The user's own pdf in the agents folder: never replaced, never deleted.
  write_file(agents / "pdf" / "SKILL.md", "---\nname: mine\n---\n");
  write_file(agents / "pdf" / "own.txt", "precious");
  mutate("import_local", {{"directory", "pdf"}, {"targets", {"claude"}}});
  // The call as a whole succeeds although one target could not be served; such a failure appears
  // in that target's row.
  auto set = mutate("set_targets", {{"id", "local:pdf"}, {"targets", {"agents"}}});
  // Agents is the last of the fourteen targets, hence index 13.
  const auto& agents_row = set["targetResults"][13];
  EXPECT_EQ(agents_row["target"], "agents");
  EXPECT_EQ(agents_row["ok"], false);
  EXPECT_EQ(agents_row["error"], "Skill folder not placed by the hub is in the way: " + (agents / "pdf").string());
  auto gone = mutate("uninstall", {{"id", "local:pdf"}});
  // Leaving a folder the hub did not place counts as success, and "kept" tells the caller that it
  // is still there.
  EXPECT_EQ(gone["targetResults"][13], (ojson{{"target", "agents"}, {"ok", true}, {"kept", true}, {"error", nullptr}}));
  EXPECT_EQ(read_file(agents / "pdf" / "own.txt"), "precious");
  EXPECT_FALSE(fs::is_symlink(agents / "pdf"));

  // An entry whose copy is missing, and a second uninstall of a trashed one.
  write_file(hub / "registry.json",
             ojson{{"repos", json::array()},
                   {"skills", {{{"id", "x"}, {"directory", "nocopy"}, {"targets", {"claude"}}}}}}
                 .dump());
  auto dropped = mutate("uninstall", {{"id", "x"}});
  // "targetResults" follows directly after "trashed", so restoreId and ttlMs are absent: there is
  // nothing to restore.
  EXPECT_EQ(dropped.dump().substr(0, 30), R"({"ok":true,"trashed":false,"ta)");
  EXPECT_EQ(registry()["skills"].size(), 0u);
  // An entry known by its key alone goes as well, and is not kept twice.
  write_file(hub / "registry.json",
             ojson{{"repos", json::array()}, {"skills", {{{"key", "k-only"}, {"directory", "pdf"}}}}}.dump());
  write_file(hub / "managed" / "pdf" / "SKILL.md", "---\nname: pdf\n---\n");
  // The uninstall of "pdf" above already used the trash name for the current millisecond.
  now += 1;
  EXPECT_EQ(mutate("uninstall", {{"id", "k-only"}})["trashed"], true);
  // One entry is left, the trashed one, so the original was replaced although it has no id to
  // match on.
  ASSERT_EQ(registry()["skills"].size(), 1u);
  EXPECT_EQ(registry()["skills"][0]["trashedDirectory"], "cGRm-" + std::to_string(now));
  // Uninstalling an entry that is already in the trash removes it from the registry for good.
  mutate("uninstall", {{"id", "k-only"}});
  EXPECT_EQ(registry()["skills"].size(), 0u);
  now += 1;
  mutate("import_local", {{"directory", "pdf"}});
  now += 1;  // the first uninstall's trash folder holds this millisecond's name
  EXPECT_EQ(mutate("uninstall", {{"id", "local:pdf"}})["trashed"], true);
  now += 1;
  EXPECT_EQ(mutate("uninstall", {{"id", "local:pdf"}})["trashed"], false);
  EXPECT_EQ(registry()["skills"].size(), 0u);
  // now was moved once after the uninstall that made this folder, hence the minus one. Dropping
  // the entry does not delete the files.
  EXPECT_TRUE(fs::exists(hub / ".trash" / ("cGRm-" + std::to_string(now - 1)))) << "the folder stays in the trash";
}

}  // namespace
