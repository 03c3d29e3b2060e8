// The `installed` and `skill_content` modes through the loopback bridge and the
// real dispatcher, over real agent folders and links in a temporary HOME.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "skills_hub/services.hpp"
#include "support/workspace_desk.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing_support::write_file;

// Builds agent folders, links and a hub registry on disk, then asks the hub for its view and
// compares the answer. query() takes the payload of a call that should work, failure() flattens a
// refusal into one string, and entry() picks one skill out of a view. Several answers are compared
// as dumped text, so key order is part of what is checked. SetUp fixes the clock and clears
// variables that would move folders; TearDown has to undo both, because they are process-wide and
// outlive the test.
class InstalledView : public ::testing::Test {
 protected:
  // CLAUDE_CONFIG_DIR is not in this list: one test sets it, so TearDown resets it by name.
  static constexpr const char* kMoved[] = {"PALLIX_SKILLS_HUB_HOME", "KIMI_CODE_HOME", "GROK_HOME",
                                           "PI_CODING_AGENT_DIR",    "OMP_CODING_AGENT_DIR", "DSH_HOME",
                                           "ANTIGRAVITY_HOME",       "GEMINI_DIR",      "XDG_CONFIG_HOME",
                                           "HERMES_HOME"};
  void SetUp() override {
    for (auto* v : kMoved) platform::env::unset(v);
    // generatedAt in the answers comes from this clock, which lets a test compare a whole payload
    // as text.
    skills_hub::services().now_ms = [] { return std::int64_t{1'700'000'000'000}; };
  }
  void TearDown() override {
    for (auto* v : kMoved) platform::env::reset(v);
    platform::env::reset("CLAUDE_CONFIG_DIR");
    skills_hub::services() = skills_hub::default_services();
  }
  ojson query(const std::string& mode, const json& params = json::object()) {
    return d.payload("skills_hub_query", {{"mode", mode}, {"params", params}});
  }
  std::string failure(const std::string& mode, const json& params) {
    auto frame = d.call("skills_hub_query", {{"mode", mode}, {"params", params}});
    // A call that unexpectedly works yields a string no "code: message" can equal, so the
    // comparison reports it. A frame without "ok" counts as failed.
    if (frame.value("ok", false)) return "<ok>";
    return frame["error"]["code"].get<std::string>() + ": " + frame["error"]["message"].get<std::string>();
  }
  static void skill(const fs::path& dir, const std::string& name, const std::string& description = "d") {
    write_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: " + description + "\n---\nbody\n");
  }
  // The view's entry of this directory (null when absent).
  static ojson entry(const ojson& view, const std::string& directory) {
    for (const auto& e : view["skills"])
      if (e["directory"] == directory) return e;
    // Indexing this null by key gives null again, so a missing skill shows up as a failed
    // comparison rather than a crash.
    return nullptr;
  }

  // Declared first: the paths below are initialised from it, and members initialise in declaration
  // order.
  testing_support::WorkspaceDesk d{"hub-installed"};
  const fs::path hub = d.app_home / "skills-hub";
  const fs::path codex_home = d.app_home / "codex-home";
  const fs::path claude = d.home / ".claude" / "skills";
};

TEST_F(InstalledView, NothingInstalledStillHasItsThreeKeys) {
  // With the whole codex home gone, the codex target is still listed, but as not available.
  fs::remove_all(codex_home);
  const std::string codex_skills = (codex_home / "skills").string();
  const std::string empty = R"({"targets":[{"id":"codex","label":"Codex","path":")" + codex_skills +
                            R"(","readonly":false,"available":false}],"skills":[],"generatedAt":1700000000000})";
  EXPECT_EQ(query("installed").dump(), empty);
  // An empty mode and null params must give the same text as "installed" with an empty object.
  EXPECT_EQ(query("", nullptr).dump(), empty);
  // The folder's parent is enough to make the target available.
  fs::create_directories(codex_home);
  EXPECT_EQ(query("installed")["targets"][0]["available"], true);
  fs::create_directories(codex_home / "skills");
  // Params of the wrong type, here an array, are tolerated as well.
  EXPECT_EQ(query("installed", json::array())["targets"][0]["available"], true);
}

TEST_F(InstalledView, ManagedEntriesAndTheirTargetStates) {
  skill(hub / "managed" / "pdf", "PDF");
  skill(hub / "managed" / "Docs", "docs");
  // The odd values are deliberate inputs: a number among pdf's targets, a bare string instead of a
  // list for docs, and an entry trashed 10,000 ms before the fixed clock, which must not appear in
  // the view.
  write_file(hub / "registry.json", ojson{{"repos", ojson::array()},
                                          {"skills", ojson::array({
                                                         {{"id", "o/r:pdf"}, {"name", "PDF"}, {"directory", "pdf"},
                                                          {"targets", {"claude", "codex", 3}}, {"note", 1}},
                                                         {{"id", "o/r:docs"}, {"name", "docs"}, {"directory", "Docs"},
                                                          {"targets", "claude"}},
                                                         {{"id", "gone"}, {"name", "A"}, {"directory", "gone"},
                                                          {"trashedAt", 1'699'999'990'000}},
                                                     })}}
                                             .dump());
  fs::create_directories(claude);
  fs::create_directory_symlink(hub / "managed" / "pdf", claude / "pdf");
  // Kimi holds a link that points nowhere; Codex is listed but holds nothing.
  fs::create_directories(d.home / ".kimi-code" / "skills");
  // A dangling link is neither a copy of the skill nor an empty slot, so kimi must come out as
  // "orphan" and stay out of the targets.
  fs::create_directory_symlink(d.root / "nowhere", d.home / ".kimi-code" / "skills" / "pdf");
  // A case variant of a managed directory is not an unmanaged skill.
  skill(claude / "docs", "user docs");

  auto view = query("installed");
  // An assertion that stops the test, since the lines below index both entries.
  ASSERT_EQ(view["skills"].size(), 2u) << view.dump();
  const auto pdf = view["skills"][0];
  EXPECT_EQ(pdf["name"], "PDF");
  // The answer's targets come from what is on disk: the registry lists claude, codex and 3, but
  // claude alone holds a working link to the managed copy.
  EXPECT_EQ(pdf["targets"].dump(), R"(["claude"])");
  EXPECT_EQ(pdf["managed"], true);
  EXPECT_EQ(pdf["note"], 1);
  EXPECT_FALSE(pdf.contains("targetPaths"));
  std::vector<std::string> keys;
  for (auto it = pdf.begin(); it != pdf.end(); ++it) keys.push_back(it.key());
  // Stored fields keep their stored order, including the unknown "note"; "targets" gets a new
  // value in its old place, and the computed fields follow at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "directory", "targets", "note", "managed", "targetStates"}));
  // Two different situations give "orphan": codex is listed but holds nothing, kimi is not listed
  // but holds a broken link. Targets with neither are "off".
  EXPECT_EQ(pdf["targetStates"].dump(),
            R"({"claude":"synced","codex":"orphan","kimi":"orphan","grok":"off","pi":"off","omp":"off",)"
            R"("dsh":"off","agy":"off","gemini":"off","opencode":"off","qoder":"off","qoder-cn":"off",)"
            R"("hermes":"off","agents":"off"})");
  const auto docs = view["skills"][1];
  EXPECT_EQ(docs["directory"], "Docs");
  // The user's "docs" is neither this skill's copy nor an unmanaged skill of its own.
  EXPECT_EQ(docs["targets"].dump(), "[]");
  // A listed target without a copy would be "orphan", as codex is for pdf. "off" shows that the
  // bare string "claude" does not count as a list of targets.
  EXPECT_EQ(docs["targetStates"]["claude"], "off");
}

TEST_F(InstalledView, UnmanagedSkillsOfTheAgentsAndTheReadOnlyRoots) {
  // Moves claude's skills folder away from HOME, which is why the "unseen" skill written to the
  // usual place below must not be listed.
  platform::env::set("CLAUDE_CONFIG_DIR", (d.root / "cc").string());
  const fs::path cc = d.root / "cc" / "skills";
  // The same directory name exists in three places, claude, codex's .system folder and kimi, and
  // has to end up as one entry.
  skill(cc / "shared", "Shared", "from claude");
  skill(codex_home / "skills" / ".system" / "shared", "System shared", "from codex");
  // Three levels below the skills folder is still found; the four levels of a/b/c/too-deep on the
  // next line are not.
  skill(cc / "group" / "sub" / "deep", "deep one");
  skill(cc / "a" / "b" / "c" / "too-deep", "too deep");
  skill(cc / "pallix-plugin-creator", "creator");
  skill(d.home / ".kimi-code" / "skills" / "shared", "kimi shared");
  fs::create_directories(cc / "no-manifest");
  skill(claude / "unseen", "not where claude looks");

  auto view = query("installed");
  std::vector<std::string> order;
  for (auto& e : view["skills"]) order.push_back(e["name"].get<std::string>());
  // The order matches a byte comparison of names, where the capital "S" comes before "c" and "d".
  // The folder without a manifest is missing too.
  EXPECT_EQ(order, (std::vector<std::string>{"Shared", "creator", "deep one"})) << view.dump();

  // The .system folder is not one of the targets, so its path is reported under a key of its own,
  // made from the root's full path.
  const std::string root_key = "system:" + (codex_home / "skills" / ".system").string();
  const auto shared = entry(view, "shared");
  // Name and description are those of the claude copy, yet the one copy under .system makes the
  // merged entry a read-only "system" skill. Codex stays "off", because .system does not count as
  // the codex target.
  EXPECT_EQ(shared.dump(), ojson({{"id", "local:shared"},
                                  {"key", "local:shared"},
                                  {"name", "Shared"},
                                  {"description", "from claude"},
                                  {"directory", "shared"},
                                  {"readmeUrl", nullptr},
                                  {"repoOwner", nullptr},
                                  {"repoName", nullptr},
                                  {"repoBranch", nullptr},
                                  {"installedAt", nullptr},
                                  {"managed", false},
                                  {"sourceKind", "system"},
                                  {"readonly", true},
                                  {"targets", {"claude", "kimi"}},
                                  {"targetStates", {{"claude", "synced"}, {"codex", "off"}, {"kimi", "synced"},
                                                    {"grok", "off"}, {"pi", "off"}, {"omp", "off"},
                                                    {"dsh", "off"}, {"agy", "off"}, {"gemini", "off"},
                                                    {"opencode", "off"}, {"qoder", "off"}, {"qoder-cn", "off"},
                                                    {"hermes", "off"}, {"agents", "off"}}},
                                  {"targetPaths", {{"claude", (cc / "shared").string()},
                                                   {"kimi", (d.home / ".kimi-code" / "skills" / "shared").string()},
                                                   {root_key, (codex_home / "skills" / ".system" / "shared").string()}}}})
                               .dump());
  EXPECT_EQ(entry(view, "group/sub/deep")["sourceKind"], "local");
  EXPECT_EQ(entry(view, "group/sub/deep")["readonly"], false);
  // The kind follows the directory name here: this skill lies in claude's ordinary folder, like
  // the "local" one above.
  EXPECT_EQ(entry(view, "pallix-plugin-creator")["sourceKind"], "builtin");
  EXPECT_EQ(entry(view, "pallix-plugin-creator")["readonly"], true);
}

TEST_F(InstalledView, SkillContent) {
  skill(hub / "managed" / "pdf", "hub copy");
  skill(claude / "pdf", "claude copy");
  skill(claude / "only-here", "claude only");
  // The blanks around the name are trimmed, and the hub's copy wins over claude's copy of the same
  // name.
  auto got = query("skill_content", {{"directory", " pdf "}});
  EXPECT_EQ(got.dump(), ojson({{"directory", "pdf"},
                               {"path", (hub / "managed" / "pdf" / "SKILL.md").string()},
                               {"markdown", "---\nname: hub copy\ndescription: d\n---\nbody\n"},
                               {"truncated", false}})
                            .dump());
  // Without a managed copy the lookup falls back to the agents' folders.
  EXPECT_EQ(query("skill_content", {{"directory", "only-here"}})["path"], (claude / "only-here" / "SKILL.md").string());

  // 600 KiB cut at 524,288 bytes; the character the limit cuts becomes one U+FFFD.
  std::string big(524'287, 'x');
  // After 524,287 single bytes, the limit of 524,288 leaves room for the first of this character's
  // three bytes. The expected text is therefore 524,287 x's plus the three bytes of U+FFFD,
  // 524,290 bytes in all.
  big += "\xE4\xB8\xAD";
  big.resize(600 * 1024, 'y');
  // The lower-case file name is accepted as a manifest too.
  write_file(claude / "big" / "skill.md", big);
  got = query("skill_content", {{"directory", "big"}});
  EXPECT_EQ(got["truncated"], true);
  EXPECT_EQ(got["markdown"].get<std::string>(), std::string(524'287, 'x') + "\xEF\xBF\xBD");

  // Blank, null, climbing, hidden and absolute names share one refusal, as does a missing key
  // below; a well-formed name that exists nowhere is "not_found" instead.
  for (const json& blank : {json(""), json("   "), json(nullptr), json("../pdf"), json(".hidden"), json("/abs")})
    EXPECT_EQ(failure("skill_content", {{"directory", blank}}), "invalid_input: Invalid skill directory") << blank;
  EXPECT_EQ(failure("skill_content", {{"directory", "unknown"}}), "not_found: SKILL.md not found for this skill");
  EXPECT_EQ(failure("skill_content", json::object()), "invalid_input: Invalid skill directory");
}

}  // namespace
