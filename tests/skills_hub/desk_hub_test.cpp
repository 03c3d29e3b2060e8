// The two hub commands as a new user meets them: the real orvane-desk with a
// private HOME, every call on the main window's command channel.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;

// The calls build on one another: the starting list is read, one repository is added, and the
// registry file and a second listing must both show it. The refused action and the activity query
// then run against that same state.
TEST(DeskSkillsHub, RepositoriesAndActivityThroughTheRealProgram) {
  testing_support::ScratchDir scratch{"desk-hub"};
  const fs::path home = fs::canonical(scratch.path());
  // Set explicitly so that a value in the environment running the tests does not reach the
  // program. The registry is expected under app_home below.
  testing_support::DeskProcess desk(home, {{"PALLIX_SKILLS_HUB_HOME", ""}});
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());

  auto repos = page->call("skills_hub_query", {{"mode", "repos"}, {"params", json::object()}});
  ASSERT_TRUE(repos.value("ok", false)) << repos.dump();
  EXPECT_EQ(repos["payload"]["repos"].size(), 4u);
  EXPECT_EQ(repos["payload"]["repos"][0]["owner"], "anthropics");

  // The owner is padded with spaces and must be stored as "me". Branch and enabled are left out,
  // and the listing below shows them filled in as "main" and true.
  auto added = page->call("skills_hub_mutate",
                         {{"action", "add_repo"}, {"payload", {{"repo", {{"owner", " me "}, {"name", "skills"}}}}}});
  ASSERT_TRUE(added.value("ok", false)) << added.dump();
  const fs::path registry = desk.app_home() / "skills-hub" / "registry.json";
  const std::string text = read_file(registry);
  // Pins the two-space indentation, skills as the last key and the closing line feed.
  EXPECT_TRUE(text.ends_with("  ],\n  \"skills\": []\n}\n")) << text;
  EXPECT_NE(text.find("\"owner\": \"me\""), std::string::npos) << text;

  auto listed = page->call("skills_hub_query", {{"mode", "repos"}, {"params", nullptr}});
  ASSERT_EQ(listed["payload"]["repos"].size(), 5u);
  // The new entry follows the four that were there, at index 4. This json type sorts its keys, so
  // the text says nothing about the order in which they were sent.
  EXPECT_EQ(listed["payload"]["repos"][4].dump(), R"({"branch":"main","enabled":true,"name":"skills","owner":"me"})");

  auto refused = page->call("skills_hub_mutate", {{"action", "Install"}, {"payload", json::object()}});
  // The fallback is true here and false where success is expected, so an answer without "ok" fails
  // either way.
  EXPECT_FALSE(refused.value("ok", true));
  EXPECT_EQ(refused["error"].dump(), R"({"code":"invalid_input","message":"Unknown skills action"})");

  auto activity = page->call("skills_hub_query", {{"mode", "activity"}, {"params", {{"limit", 5}}}});
  // Adding a repository earlier in this test leaves no activity entry.
  EXPECT_EQ(activity["payload"].dump(), R"({"activity":[]})");
}

TEST(DeskSkillsHub, InstalledSkillsThroughTheRealProgram) {
  testing_support::ScratchDir scratch{"desk-installed"};
  // Resolves links in the scratch path, so that the path expected at the end can match the
  // reported one exactly.
  const fs::path home = fs::canonical(scratch.path());
  testing_support::write_file(home / ".claude" / "skills" / "notes" / "SKILL.md",
                              "---\nname: Notes\ndescription: keeps notes\n---\n");
  testing_support::DeskProcess desk(home, {{"PALLIX_SKILLS_HUB_HOME", ""}, {"CLAUDE_CONFIG_DIR", ""}});
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());

  auto installed = page->call("skills_hub_query", {{"mode", ""}, {"params", nullptr}});
  ASSERT_TRUE(installed.value("ok", false)) << installed.dump();
  const auto& payload = installed["payload"];
  ASSERT_EQ(payload["targets"].size(), 1u);
  // The target list names only codex, yet the skill below is found in the Claude folder and
  // reports claude as its own target.
  EXPECT_EQ(payload["targets"][0]["id"], "codex");
  ASSERT_EQ(payload["skills"].size(), 1u) << payload.dump();
  // The id carries the folder's spelling, "notes", and not the "Notes" of the front matter.
  EXPECT_EQ(payload["skills"][0]["id"], "local:notes");
  EXPECT_EQ(payload["skills"][0]["description"], "keeps notes");
  EXPECT_EQ(payload["skills"][0]["targets"].dump(), R"(["claude"])");
  EXPECT_TRUE(payload["generatedAt"].is_number_integer());

  auto content = page->call("skills_hub_query", {{"mode", "skill_content"}, {"params", {{"directory", "notes"}}}});
  ASSERT_TRUE(content.value("ok", false)) << content.dump();
  EXPECT_EQ(content["payload"]["path"], (home / ".claude" / "skills" / "notes" / "SKILL.md").string());
}

}  // namespace
