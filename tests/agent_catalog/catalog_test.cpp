// The catalog documents, their rules and messages, the prompt check and the
// enabled-list operations, in this process against catalog folders laid out
// in scratch folders (and the shipped catalog the build put beside the program).
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_catalog/service.hpp"
#include "catalog_fixture.hpp"
#include "util/arg_record.hpp"

namespace catalog_rules_test {

namespace fs = std::filesystem;
using catalog_test::Fixture;
using nlohmann::ordered_json;
using testing_support::ScratchDir;

// Folds both outcomes into one string, so that a single comparison covers them: "<ok> " and the
// chosen folder on success, the bare message on failure.
std::string load_error(const agent_catalog::CatalogBases& bases) {
  auto r = agent_catalog::load_catalog(bases);
  return r ? "<ok> " + r->folder.string() : r.error();
}


TEST(AgentCatalogLocale, ChineseOnlyForZhAndZhDash) {
  const agent_catalog::LocalizedText t{"en", "中文"};
  // Case and surrounding blanks do not count, but the separator must be a dash: " zh-cn " gives
  // Chinese while "zh_CN" falls back to English, as does an empty locale.
  const std::pair<const char*, const char*> cases[] = {{"zh-CN", "中文"}, {"zh-TW", "中文"}, {"ZH", "中文"},
                                                       {" zh-cn ", "中文"}, {"zh_CN", "en"}, {"en-US", "en"},
                                                       {"fr", "en"},        {"", "en"}};
  for (auto [locale, text] : cases) EXPECT_EQ(agent_catalog::localized_text_for(t, locale), text) << locale;
}

// The candidates are res/agent-catalogs, res/resources/agent-catalogs and exe/agent-catalogs, in
// that order. They are filled from the last to the first, so each new folder has to win over the
// ones already there.
TEST(AgentCatalogLoad, CandidatesInOrder) {
  ScratchDir dir("catalog-candidates");
  Fixture f;
  // Nothing anywhere, and bases that do not exist.
  EXPECT_EQ(load_error({dir / "res", dir / "exe"}), "Agency Agents catalog resource is unavailable");
  // Absent bases end in the same message as bases whose folders do not exist.
  EXPECT_EQ(load_error({std::nullopt, std::nullopt}), "Agency Agents catalog resource is unavailable");

  // A manifest.json that is a folder is passed over; candidate 3 serves.
  fs::create_directories(dir / "res" / "agent-catalogs" / "agency-agents" / "manifest.json");
  auto third = f.write(dir / "exe");
  EXPECT_EQ(load_error({dir / "res", dir / "exe"}), "<ok> " + third.string());
  // Candidate 2 comes before 3, and 1 before 2.
  auto second = f.write(dir / "res" / "resources");
  EXPECT_EQ(load_error({dir / "res", dir / "exe"}), "<ok> " + second.string());
  // Clears away the folder named manifest.json made earlier, which stands where the next write
  // needs a file. The second candidate lies under res/resources and survives this.
  fs::remove_all(dir / "res" / "agent-catalogs");
  auto first = f.write(dir / "res");
  EXPECT_EQ(load_error({dir / "res", dir / "exe"}), "<ok> " + first.string());
  // A link to a manifest counts as one.
  fs::remove(first / "manifest.json");
  // The link leads to the third candidate's manifest, yet the expected folder is the one holding
  // the link, not the one it points to.
  fs::create_symlink(third / "manifest.json", first / "manifest.json");
  EXPECT_EQ(load_error({dir / "res", dir / "exe"}), "<ok> " + first.string());

  // The first candidate without agents.json fails; the later ones are not tried.
  fs::remove(first / "agents.json");
  // The second and third candidates are still complete here, so the failure shows that the
  // manifest alone settles the choice of folder.
  EXPECT_EQ(load_error({dir / "res", dir / "exe"}),
            "failed to read agent catalog entries: No such file or directory");
}

TEST(AgentCatalogLoad, EveryRuleWithItsMessage) {
  using Change = std::function<void(Fixture&)>;
  // Returns a reference into the fixture's own document, so that assigning to the result, or to a
  // member of it, changes what write will put out.
  auto agent = [](Fixture& f, int i) -> ordered_json& { return f.agents["agents"][i]; };
  struct Case {
    const char* what;
    Change change;
    // The prefix form is for messages that go on with a position or with wording the case does not
    // pin down.
    std::string expected;  // "<ok>", or the message (a prefix when it ends in "...")
  };
  const Case cases[] = {
      {"as generated", [](Fixture&) {}, "<ok>"},
      {"schemaVersion 2 in manifest.json", [](Fixture& f) { f.manifest["schemaVersion"] = 2; },
       "unsupported agent catalog schema version"},
      {"schemaVersion 2 in agents.json", [](Fixture& f) { f.agents["schemaVersion"] = 2; },
       "unsupported agent catalog schema version"},
      {"mit in lower case", [](Fixture& f) { f.manifest["license"] = "mit"; },
       "unsupported agent catalog identity or license"},
      {"another upstream address", [](Fixture& f) { f.manifest["sourceUrl"] = "https://example.com/x"; },
       "unsupported agent catalog identity or license"},
      {"another display name", [](Fixture& f) { f.manifest["displayName"] = "Mine"; }, "<ok>"},
      {"divisionCount 4", [](Fixture& f) { f.manifest["divisionCount"] = 4; },
       "agent catalog manifest count mismatch"},
      {"agentCount 6", [](Fixture& f) { f.manifest["agentCount"] = 6; }, "agent catalog manifest count mismatch"},
      {"divisionCount 3.0", [](Fixture& f) { f.manifest["divisionCount"] = 3.0; },
       "invalid agent catalog manifest: invalid type: floating-point number `3.0`..."},
      {"divisionCount -3", [](Fixture& f) { f.manifest["divisionCount"] = -3; },
       "invalid agent catalog manifest: invalid value: integer `-3`..."},
      {"a label without zh-CN", [](Fixture& f) { f.manifest["divisions"][0]["label"].erase("zh-CN"); },
       "invalid agent catalog manifest: missing field `zh-CN` at line..."},
      {"a label with fr as well", [](Fixture& f) { f.manifest["divisions"][0]["label"]["fr"] = "Génie"; }, "<ok>"},
      {"the manifest as a short array",
       [](Fixture& f) {
         // The manifest has nine members, and leaving out divisions gives the length 8 that the
         // message reports. The copy is complete before it replaces the document being walked.
         ordered_json a = ordered_json::array();
         for (auto& [k, v] : f.manifest.items())
           if (k != "divisions") a.push_back(v);
         f.manifest = a;
       },
       "invalid agent catalog manifest: invalid length 8, expected struct CatalogManifest with 9 elements..."},
      {"an agent as a short array", [](Fixture& f) { f.agents["agents"][0] = {"agency-agents:x", "agency-agents"}; },
       "invalid agent catalog entries: invalid length 2, expected struct CatalogAgent with 9 elements..."},
      {"an agent in array form",
       [&](Fixture& f) {
         // Works because ordered_json keeps insertion order and agent 0 has an emoji: its values
         // come out as the full nine, in the order the array form expects.
         ordered_json a = ordered_json::array();
         for (auto& [k, v] : agent(f, 0).items()) a.push_back(v);
         agent(f, 0) = a;
       },
       "<ok>"},
      {"the bare prefix", [&](Fixture& f) { agent(f, 0)["id"] = "agency-agents:"; }, "unsafe built-in agent id ``"},
      {"a two-dot id", [&](Fixture& f) { agent(f, 0)["id"] = "agency-agents:../up"; },
       "unsafe built-in agent id `../up`"},
      {"a leading dot id", [&](Fixture& f) { agent(f, 0)["id"] = "agency-agents:./x"; }, "unsafe built-in agent id `./x`"},
      {"a capitalised prefix", [&](Fixture& f) { agent(f, 0)["id"] = "Agency-Agents:x"; },
       "built-in agent id must start with `agency-agents:`"},
      {"a padded id", [&](Fixture& f) { agent(f, 0)["id"] = "agency-agents: x"; }, "unsafe built-in agent id ` x`"},
      {"a backslash path", [&](Fixture& f) { agent(f, 0)["promptPath"] = "eng\\reviewer.md"; },
       "unsafe agent prompt path `eng\\reviewer.md`"},
      {"a drive path", [&](Fixture& f) { agent(f, 0)["promptPath"] = "C:x"; }, "unsafe agent prompt path `C:x`"},
      {"a rooted path", [&](Fixture& f) { agent(f, 0)["promptPath"] = "/etc/passwd"; },
       "unsafe agent prompt path `/etc/passwd`"},
      {"a two-dot path", [&](Fixture& f) { agent(f, 0)["promptPath"] = "eng/../../x.md"; },
       "unsafe agent prompt path `eng/../../x.md`"},
      {"a leading dot path", [&](Fixture& f) { agent(f, 0)["promptPath"] = "./eng/reviewer.md"; },
       "unsafe agent prompt path `./eng/reviewer.md`"},
      {"a doubled slash and an inner dot", [&](Fixture& f) { agent(f, 0)["promptPath"] = "eng//./reviewer.md"; },
       "<ok>"},
      {"a repeated id, then a bad division",
       [&](Fixture& f) {
         // Two faults at once, to fix which is reported: the repeated id at position 2 comes
         // before the bad division at position 3, so the message names reviewer and not deployer.
         agent(f, 2)["id"] = agent(f, 0)["id"];
         agent(f, 3)["divisionId"] = "nowhere";
       },
       "invalid agent catalog entry `agency-agents:reviewer`"},
      {"an unknown division", [&](Fixture& f) { agent(f, 3)["divisionId"] = "nowhere"; },
       "invalid agent catalog entry `agency-agents:deployer`"},
      {"another revision", [&](Fixture& f) { agent(f, 4)["sourceRevision"] = std::string(40, 'a'); },
       "invalid agent catalog entry `agency-agents:monitor`"},
      {"another provider", [&](Fixture& f) { agent(f, 1)["providerId"] = "other"; },
       "invalid agent catalog entry `agency-agents:tester`"},
      {"repeated division ids", [](Fixture& f) {
         // Turns the division "empty" into a second "ops". The array still has three entries, so
         // the count check passes, and a repeated division id is accepted where a repeated agent
         // id is not.
         f.manifest["divisions"][2]["id"] = "ops";
       }, "<ok>"},
  };
  // A new folder and a new fixture for each case keep one change from leaking into the next.
  for (const auto& c : cases) {
    ScratchDir dir("catalog-rules");
    Fixture f;
    c.change(f);
    auto folder = f.write(dir.path());
    // With no resource base, the folder just written is the sole candidate that can be found.
    auto got = load_error({std::nullopt, dir.path()});
    // The scratch folder's path follows the marker on success, and the table cannot know it in
    // advance.
    if (got.starts_with("<ok>")) got = "<ok>";
    // Drops the three dots and compares that many characters: "missing field `zh-CN` at line..."
    // is checked as far as "at line", whatever number follows.
    if (c.expected.ends_with("..."))
      EXPECT_EQ(got.substr(0, c.expected.size() - 3), c.expected.substr(0, c.expected.size() - 3)) << c.what;
    else
      EXPECT_EQ(got, c.expected) << c.what;
  }

  // Texts no generator writes: a byte-order mark and a key given twice.
  ScratchDir dir("catalog-text");
  Fixture f;
  auto folder = f.write(dir.path());
  // nlohmann's own parser skips a leading byte-order mark, so this pins down that the loader is
  // stricter and refuses the text.
  testing_support::write_file(folder / "manifest.json", "\xEF\xBB\xBF" + f.manifest.dump());
  EXPECT_TRUE(load_error({std::nullopt, dir.path()}).starts_with("invalid agent catalog manifest: ")) << load_error({std::nullopt, dir.path()});
  auto text = f.manifest.dump();
  // substr(1) takes off the opening brace, so the new member joins the old object. Both license
  // values are "MIT": the repetition itself is refused, even without a conflict.
  testing_support::write_file(folder / "manifest.json", "{\"license\":\"MIT\"," + text.substr(1));
  // 61 is the length of the expected text, up to and including the blank after "at"; the position
  // behind it is left out of the comparison.
  EXPECT_EQ(load_error({std::nullopt, dir.path()}).substr(0, 61),
            "invalid agent catalog manifest: duplicate field `license` at ");
  // A complete document followed by anything but blanks must fail as well.
  testing_support::write_file(folder / "manifest.json", text + " x");
  EXPECT_TRUE(load_error({std::nullopt, dir.path()}).starts_with("invalid agent catalog manifest: "));
}

TEST(AgentCatalogPrompt, DigestEmptinessAndMissingFiles) {
  ScratchDir dir("catalog-prompts");
  Fixture f;
  auto folder = f.write(dir.path());
  // Loaded once and kept while the prompt files below change. Each read goes back to the disk, so
  // those changes show without loading again.
  auto catalog = agent_catalog::load_catalog({std::nullopt, dir.path()});
  ASSERT_TRUE(catalog) << catalog.error();
  // Marks failures with "! ", so a message cannot pass for a prompt text. The catalog is held by
  // reference, which lets the digest replaced further down take effect.
  auto read = [&](const std::string& id) -> std::string {
    auto r = agent_catalog::read_agent_prompt(*catalog, id);
    return r ? r->second : "! " + r.error();
  };
  // The text comes back untrimmed: the final line feed here and the blanks around the writer's
  // prompt must survive.
  EXPECT_EQ(read("agency-agents:reviewer"), "# Reviewer\n\nReview the change.\n");
  EXPECT_EQ(read("agency-agents:tester"), "Write tests.");  // its digest in capitals
  EXPECT_EQ(read("agency-agents:docs/writer"), "  Write the docs.  ");
  EXPECT_EQ(read("agency-agents:nobody"), "! unknown built-in agent id `agency-agents:nobody`");
  // The form of an id is judged before it is looked up, so this one is called unsafe and not
  // unknown.
  EXPECT_EQ(read("agency-agents:../x"), "! unsafe built-in agent id `../x`");
  EXPECT_EQ(read("reviewer"), "! built-in agent id must start with `agency-agents:`");

  // One character differs and the length stays the same, so it takes the digest to notice.
  testing_support::write_file(folder / "eng/reviewer.md", "# Reviewer\n\nReview the change!\n");
  EXPECT_EQ(read("agency-agents:reviewer"), "! built-in agent prompt hash mismatch for `agency-agents:reviewer`");
  // Blank lines fail as empty, even with their true digest.
  const std::string blank = "\n  \n\t\n";
  testing_support::write_file(folder / "eng/reviewer.md", blank);
  // Without the matching digest the read would stop at the hash mismatch and never reach the check
  // for emptiness.
  catalog->agents[0].prompt_hash = util::sha256_hex(blank);
  EXPECT_EQ(read("agency-agents:reviewer"), "! built-in agent prompt `agency-agents:reviewer` is empty");
  fs::remove(folder / "ops/deployer.md");
  EXPECT_EQ(read("agency-agents:deployer"), "! failed to read built-in agent prompt: No such file or directory");
  // These two bytes are not valid UTF-8, and they do not fit the stored digest either. The read
  // error expected next shows that the encoding is checked before the digest.
  testing_support::write_file(folder / "ops/monitor.md", "\xff\xfe");
  // The first 42 characters end inside the reason, after its opening "st".
  EXPECT_EQ(read("agency-agents:monitor").substr(0, 42), "! failed to read built-in agent prompt: st");
  // The catalog itself still loads.
  EXPECT_TRUE(agent_catalog::load_catalog({std::nullopt, dir.path()}));
}

TEST(AgentCatalogShipped, LoadsFromTheBuildTreeAndEveryDigestMatches) {
  const fs::path resources = fs::path(ORVANE_TEST_BINARY_DIR) / "resources";
  // Given as the resource base, so the shipped catalog is found as the first candidate.
  auto catalog = agent_catalog::load_catalog({resources, std::nullopt});
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->folder, resources / "agent-catalogs" / "agency-agents");
  // An exact number, so adding or removing a shipped division means changing this line; the agents
  // below have just a lower bound.
  EXPECT_EQ(catalog->manifest.divisions.size(), 2u);
  // Stops the test when there are too few agents, since the loop below would pass without checking
  // anything on an empty list.
  ASSERT_GE(catalog->agents.size(), 4u);
  for (const auto& a : catalog->agents) {
    // Reading the prompt is what compares the digest; loading the catalog does not, as the prompt
    // test shows with its altered files.
    auto prompt = agent_catalog::read_agent_prompt(*catalog, a.id);
    EXPECT_TRUE(prompt) << prompt.error();
    EXPECT_FALSE(a.name.zh_cn.empty() || a.description.zh_cn.empty() || a.name.en.empty()) << a.id;
  }
}

TEST(AgentCatalogEnabled, NormalFormAndSwitches) {
  using V = std::vector<std::string>;
  // One entry for each rule: blanks to trim, a foreign prefix, a duplicate, an unsafe id and an
  // empty string. What remains is a and b, in sorted order.
  const V stored = {" agency-agents:b ", "agency-agents:a", "other:x", "agency-agents:a", "agency-agents:../x", ""};
  EXPECT_EQ(agent_catalog::normalize_enabled_ids(stored), (V{"agency-agents:a", "agency-agents:b"}));
  // The switches bring the stored list into normal form too, so the result is clean even where the
  // stored one was not.
  EXPECT_EQ(agent_catalog::set_agent_enabled_ids(stored, "agency-agents:c", true),
            (V{"agency-agents:a", "agency-agents:b", "agency-agents:c"}));
  EXPECT_EQ(agent_catalog::set_agent_enabled_ids(stored, "agency-agents:a", false), (V{"agency-agents:b"}));
  // Switching off an id that is not in the list, here z, is no error and changes nothing.
  EXPECT_EQ(agent_catalog::set_division_enabled_ids(stored, {"agency-agents:a", "agency-agents:z"}, false),
            (V{"agency-agents:b"}));
  // These functions are given no catalog, so a well-formed id is kept whether or not an agent
  // still has it.
  EXPECT_EQ(agent_catalog::set_division_enabled_ids({"agency-agents:gone"}, {"agency-agents:z"}, true),
            (V{"agency-agents:gone", "agency-agents:z"}));
  // A division without agents adds nothing, but the list is still put into normal form.
  EXPECT_EQ(agent_catalog::set_division_enabled_ids(stored, {}, true), (V{"agency-agents:a", "agency-agents:b"}));
}

TEST(AgentCatalogArgs, RemoteArgumentRecords) {
  namespace sj = util::strict_json;
  // Picks the reader from words found in the text, and the order of the tests matters: a division
  // record also contains "enabled", so divisionId has to be looked for first. Arrays go to the
  // agent switch, and what is left, such as {}, goes to the plain id reader.
  auto read = [](const std::string& text) -> std::string {
    auto v = sj::from_json(nlohmann::json::parse(text));
    auto show = [](auto r) -> std::string { return r ? "ok" : util::arg_record::message(r.error()); };
    if (text.find("locale") != std::string::npos) {
      auto r = agent_catalog::read_locale_args(v);
      return r ? r->locale : util::arg_record::message(r.error());
    }
    if (text.find("divisionId") != std::string::npos) {
      auto r = agent_catalog::read_built_in_agent_division_enabled_args(v);
      // std::to_string turns the flag into a number, so false for division d reads "d|0".
      return r ? r->division_id + "|" + std::to_string(r->enabled) : util::arg_record::message(r.error());
    }
    if (text.find("enabled") != std::string::npos || text.starts_with("[")) {
      auto r = agent_catalog::read_built_in_agent_enabled_args(v);
      return r ? r->agent_id + "|" + std::to_string(r->enabled) : util::arg_record::message(r.error());
    }
    return show(agent_catalog::read_built_in_agent_id_args(v));
  };
  // The records are strict about types and missing members but pass over unknown ones, such as x.
  // The id "a" is accepted without its prefix, so that rule is not applied at this stage.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"locale":"zh-CN","x":1})", "zh-CN"},
      {R"({"locale":5})", "invalid type: integer `5`, expected a string"},
      {R"({"agentId":"a"})", "ok"},
      {R"({})", "missing field `agentId`"},
      {R"({"agentId":"a","enabled":true})", "a|1"},
      {R"({"agentId":"a","enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"(["a"])", "invalid length 1, expected struct BuiltInAgentEnabledArgs with 2 elements"},
      {R"({"divisionId":"d","enabled":false})", "d|0"},
      {R"({"divisionId":"d"})", "missing field `enabled`"},
  };
  for (auto& [text, out] : cases) EXPECT_EQ(read(text), out) << text;
}

}  // namespace catalog_rules_test
