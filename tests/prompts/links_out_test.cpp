// The path guard's outside paths (desk_files_test) carried into the folders that
// come with a workspace or with an agent: the workspace's prompt and command
// folders, the agents' skill folders in HOME. A link there that leads out of
// its folder, or a folder that is itself such a link, is offered to every
// command that reads, writes, creates, lists or moves in those folders, through
// the loopback bridge and the real dispatcher: none reaches what lies outside,
// and links that stay inside keep working.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/beneath.hpp"
#include "platform/env.hpp"
#include "skills_hub/services.hpp"
#include "support/workspace_desk.hpp"

namespace links_out_test {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::tree_text;
using testing_support::write_file;

constexpr const char* kSecret = "---\ndescription: SECRET\n---\nSECRET\n";
const std::string kNotWithin = "Prompt path is not within allowed directories.";

class LinksOut : public ::testing::Test {
 protected:
  static constexpr const char* kMoved[] = {"PALLIX_SKILLS_HUB_HOME", "KIMI_CODE_HOME", "GROK_HOME",
                                           "PI_CODING_AGENT_DIR",    "OMP_CODING_AGENT_DIR", "DSH_HOME",
                                           "ANTIGRAVITY_HOME",       "GEMINI_DIR",      "XDG_CONFIG_HOME",
                                           "HERMES_HOME"};
  void SetUp() override {
    for (auto* v : kMoved) platform::env::unset(v);
    skills_hub::services().now_ms = [] { return std::int64_t{1'700'000'000'000}; };
    write_file(outside / "secret.md", kSecret);
    write_file(outside / "rc", "RC\n");
    write_file(outside / "dir" / "secret.md", kSecret);
    write_file(outside / "pallix" / "prompts" / "secret.md", kSecret);
    write_file(outside / "skill" / "SKILL.md", "---\nname: secret-skill\ndescription: SECRET\n---\nSECRET\n");
  }
  void TearDown() override {
    for (auto* v : kMoved) platform::env::reset(v);
    skills_hub::services() = skills_hub::default_services();
  }
  json with_path(json args) const {
    args["path"] = d.ws.string();
    return args;
  }
  std::string prompt_error(const std::string& cmd, const fs::path& prompt, json extra = json::object()) {
    extra["promptPath"] = prompt.string();
    return d.error(cmd, with_path(std::move(extra)));
  }
  // "code: message" of a failed hub call, "<ok>" for a success.
  std::string hub_refusal(const std::string& cmd, const std::string& mode, const json& params) {
    auto frame = cmd == "skills_hub_query" ? d.call(cmd, {{"mode", mode}, {"params", params}})
                                           : d.call(cmd, {{"action", mode}, {"payload", params}});
    if (frame.value("ok", false)) return "<ok>";
    return frame["error"]["code"].get<std::string>() + ": " + frame["error"]["message"].get<std::string>();
  }
  std::vector<std::string> listed_prompts() {
    std::vector<std::string> names;
    auto list = d.payload("prompts_list", with_path({}));
    EXPECT_EQ(list.dump().find("SECRET"), std::string::npos) << list.dump();
    for (auto& e : list) names.push_back(e["name"].get<std::string>() + "@" + e["scope"].get<std::string>());
    return names;
  }

  testing_support::WorkspaceDesk d{"links-out"};
  const fs::path outside = d.root / "outside";
  const fs::path prompts = d.ws / ".pallix" / "prompts";
  const fs::path global = d.app_home / "prompts";
  const fs::path claude_skills = d.home / ".claude" / "skills";
};

TEST_F(LinksOut, EveryLinkOutIsRefusedByEveryCommandAndLinksInsideWork) {
  write_file(prompts / "keep.md", "kept");
  fs::create_symlink("keep.md", prompts / "alias.md");
  fs::create_symlink(outside / "secret.md", prompts / "key.md");
  fs::create_symlink("../../../outside/secret.md", prompts / "rel.md");
  fs::create_symlink(outside / "rc", prompts / "rc.md");
  fs::create_symlink(outside / "new.md", prompts / "new.md");
  fs::create_directory_symlink(outside / "dir", prompts / "sub");
  // A link an earlier version carried into the application home.
  fs::create_directories(global);
  fs::create_symlink(outside / "secret.md", global / "carried.md");

  const auto before = tree_text(outside);
  EXPECT_EQ(listed_prompts(), (std::vector<std::string>{"alias@workspace", "keep@workspace"}));
  for (const auto& p : {prompts / "key.md", prompts / "rel.md", prompts / "rc.md", global / "carried.md"}) {
    EXPECT_EQ(prompt_error("prompts_update", p, {{"updates", {{"content", "PWNED"}}}}), kNotWithin) << p;
    EXPECT_EQ(prompt_error("prompts_update", p, {{"updates", {{"name", "renamed"}}}}), kNotWithin) << p;
    EXPECT_EQ(prompt_error("prompts_delete", p), kNotWithin) << p;
    for (auto scope : {"global", "workspace"})
      EXPECT_EQ(prompt_error("prompts_move", p, {{"scope", scope}}), kNotWithin) << p << " to " << scope;
  }
  EXPECT_EQ(prompt_error("prompts_update", prompts / "sub" / "secret.md", {{"updates", {{"content", "PWNED"}}}}),
            kNotWithin);
  EXPECT_EQ(prompt_error("prompts_move", prompts / "sub" / "secret.md", {{"scope", "global"}}), kNotWithin);
  EXPECT_EQ(prompt_error("prompts_update", prompts / "new.md", {{"updates", {{"content", "PWNED"}}}}),
            "Prompt not found.");
  EXPECT_EQ(d.error("prompts_create", with_path({{"scope", "workspace"}, {"name", "new"}, {"content", "PWNED"}})),
            "Prompt already exists.");
  // A link that stays inside is not moved either: from the other folder it would lead elsewhere.
  EXPECT_EQ(prompt_error("prompts_move", prompts / "alias.md", {{"scope", "global"}}), "Invalid prompt path.");

  // Commands and skills: a file, a folder and a root that lead out, in the
  // workspace and in HOME; the links that stay inside are listed.
  const auto commands = d.ws / ".claude" / "commands";
  write_file(commands / "ok.md", "---\ndescription: fine\n---\n");
  fs::create_symlink("ok.md", commands / "same.md");
  fs::create_symlink(outside / "secret.md", commands / "leak.md");
  fs::create_directory_symlink(outside / "dir", commands / "sub");
  fs::create_directories(d.ws / ".agents");
  fs::create_directory_symlink(outside / "dir", d.ws / ".agents" / "commands");
  fs::create_directories(d.home / ".claude");
  fs::create_directory_symlink(outside / "dir", d.home / ".claude" / "commands");
  fs::create_directories(d.ws / ".claude" / "skills");
  fs::create_directory_symlink(outside / "skill", d.ws / ".claude" / "skills" / "s");
  write_file(d.ws / ".claude" / "skills" / "m" / "notes.txt", "");
  fs::create_symlink(outside / "skill" / "SKILL.md", d.ws / ".claude" / "skills" / "m" / "SKILL.md");
  fs::create_directories(claude_skills);
  fs::create_directory_symlink(outside / "skill", claude_skills / "x");
  // A link as the skills hub places one, into its managed store, is followed.
  const auto managed = d.app_home / "skills-hub" / "managed";
  write_file(managed / "synced" / "SKILL.md", "---\nname: synced\ndescription: placed by the hub\n---\n");
  fs::create_directory_symlink(managed / "synced", claude_skills / "synced");
  auto slash = d.payload("list_slash_commands", with_path({}));
  std::vector<std::string> names;
  for (auto& e : slash) names.push_back(e["name"].get<std::string>() + "/" + e["kind"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"ok/command", "same/command", "synced/skill"})) << slash.dump();
  EXPECT_EQ(slash.dump().find("SECRET"), std::string::npos);

  // The skills hub's view, a skill's text and a local import over the agents' folders.
  write_file(claude_skills / "y" / "notes.txt", "");
  fs::create_symlink(outside / "skill" / "SKILL.md", claude_skills / "y" / "SKILL.md");
  write_file(claude_skills / "z" / "SKILL.md", "---\nname: zed\ndescription: mine\n---\n");
  fs::create_symlink(outside / "secret.md", claude_skills / "z" / "ref.md");
  fs::create_symlink("SKILL.md", claude_skills / "z" / "same.md");
  fs::create_directories(d.home / ".kimi-code");
  fs::create_directory_symlink(outside, d.home / ".kimi-code" / "skills");
  auto view = d.payload("skills_hub_query", {{"mode", "installed"}, {"params", json::object()}});
  std::set<std::string> dirs;
  for (auto& s : view["skills"]) dirs.insert(s["directory"].get<std::string>());
  EXPECT_EQ(dirs, (std::set<std::string>{"synced", "z"})) << view.dump();
  EXPECT_EQ(view.dump().find("SECRET"), std::string::npos);
  for (auto dir : {"x", "y", "skill"}) {
    EXPECT_EQ(hub_refusal("skills_hub_query", "skill_content", {{"directory", dir}}),
              "not_found: SKILL.md not found for this skill")
        << dir;
    EXPECT_EQ(hub_refusal("skills_hub_mutate", "import_local", {{"directory", dir}}), "not_found: Local skill not found")
        << dir;
  }
  EXPECT_EQ(hub_refusal("skills_hub_mutate", "import_local", {{"directory", "z"}}), "<ok>");
  EXPECT_EQ(tree_text(d.app_home / "skills-hub" / "managed" / "z"),
            "SKILL.md = ---\nname: zed\ndescription: mine\n---\n\nsame.md = ---\nname: zed\ndescription: mine\n---\n\n");

  EXPECT_EQ(tree_text(outside), before);
  EXPECT_EQ(tree_text(global), "carried.md -> " + (outside / "secret.md").string() + "\n");
}

// The workspace's `.pallix`, or its `prompts` folder, a link out of the
// workspace: the workspace scope is skipped, never written into, and its
// prompts are none.
TEST_F(LinksOut, APromptFolderThatIsALinkOutIsSkipped) {
  const auto before = tree_text(outside);
  for (bool whole : {true, false}) {
    std::error_code ec;
    fs::remove_all(d.ws / ".pallix", ec);
    if (whole) {
      fs::create_directory_symlink(outside / "pallix", d.ws / ".pallix");
    } else {
      fs::create_directories(d.ws / ".pallix");
      fs::create_directory_symlink(outside / "pallix" / "prompts", prompts);
    }
    const auto through = prompts / "secret.md";
    EXPECT_EQ(listed_prompts(), std::vector<std::string>{}) << whole;
    const std::string out = platform::beneath::reason(platform::beneath::kOutside);
    EXPECT_EQ(d.error("prompts_create", with_path({{"scope", "workspace"}, {"name", "fresh"}, {"content", "PWNED"}})),
              out);
    EXPECT_EQ(d.error("prompts_dirs", with_path({})), out);
    EXPECT_EQ(prompt_error("prompts_update", through, {{"updates", {{"content", "PWNED"}}}}), kNotWithin);
    EXPECT_EQ(prompt_error("prompts_delete", through), kNotWithin);
    EXPECT_EQ(prompt_error("prompts_move", through, {{"scope", "global"}}), kNotWithin);
    // Into that folder from the global scope neither.
    write_file(global / "g.md", "global");
    EXPECT_EQ(prompt_error("prompts_move", global / "g.md", {{"scope", "workspace"}}), out);
    fs::remove(global / "g.md");
  }
  EXPECT_EQ(tree_text(outside), before);
}

// A thread swaps each name between what stays inside and a link out while the
// commands run on it: a prompt file, a command file, an agent's skill folder.
// Of thousands of tries none answers, changes or carries what lies outside,
// and the inside side of the swap is met.
TEST_F(LinksOut, ASwapRaceAdmitsNothing) {
  write_file(prompts / "keep.md", "kept");
  const auto commands = d.ws / ".claude" / "commands";
  fs::create_directories(commands);
  write_file(claude_skills / ".real" / "SKILL.md", "---\nname: sw\ndescription: INSIDE\n---\nINSIDE\n");
  fs::create_directory_symlink(".real", claude_skills / "sw");
  const std::string inside = "---\ndescription: INSIDE\n---\nINSIDE\n";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      std::error_code ec;
      for (const auto& folder : {prompts, commands}) {
        const auto tmp = folder / ".swap.tmp";
        fs::remove(tmp, ec);
        if (i % 2)
          write_file(tmp, inside);
        else
          fs::create_symlink(outside / "secret.md", tmp, ec);
        fs::rename(tmp, folder / "swap.md", ec);
      }
      const auto tmp = claude_skills / ".swap.tmp";
      fs::remove(tmp, ec);
      fs::create_directory_symlink(i % 2 ? fs::path(".real") : outside / "skill", tmp, ec);
      fs::rename(tmp, claude_skills / "sw", ec);
    }
  });

  int tries = 0, met_inside = 0, admitted = 0;
  const auto swap = prompts / "swap.md";
  for (int round = 0; round < 700; ++round) {
    auto list = d.payload("prompts_list", with_path({}));
    ++tries;
    if (list.dump().find("SECRET") != std::string::npos) ++admitted;
    if (list.dump().find("INSIDE") != std::string::npos) ++met_inside;

    auto updated = d.call("prompts_update", with_path({{"promptPath", swap.string()}, {"updates", {{"content", "UPDATED\n"}}}}));
    ++tries;
    if (read_file(outside / "secret.md") != kSecret) ++admitted;
    if (updated.value("ok", false)) ++met_inside;

    auto moved = d.call("prompts_move", with_path({{"promptPath", swap.string()}, {"scope", "global"}}));
    ++tries;
    std::error_code ec;
    const auto landed = fs::symlink_status(global / "swap.md", ec);
    if (fs::is_symlink(landed) || (moved.value("ok", false) && moved.dump().find("SECRET") != std::string::npos))
      ++admitted;
    if (moved.value("ok", false)) ++met_inside;
    fs::remove(global / "swap.md", ec);

    auto slash = d.payload("list_slash_commands", with_path({}));
    ++tries;
    if (slash.dump().find("SECRET") != std::string::npos) ++admitted;
    if (slash.dump().find("INSIDE") != std::string::npos) ++met_inside;

    auto content = d.call("skills_hub_query", {{"mode", "skill_content"}, {"params", {{"directory", "sw"}}}});
    ++tries;
    if (content.dump().find("SECRET") != std::string::npos) ++admitted;
    if (content.dump().find("INSIDE") != std::string::npos) ++met_inside;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(admitted, 0) << "of " << tries;
  EXPECT_GT(met_inside, 0);
  EXPECT_GE(tries, 3500);
  EXPECT_EQ(read_file(outside / "secret.md"), kSecret);
}

}  // namespace links_out_test
