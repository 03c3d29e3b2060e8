// The catalog commands as the front end meets them: a copy of the real program
// (a hard link, so its own folder is a scratch folder) with the generated
// catalog laid beside it, a private HOME, and the window's command channel.
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog_fixture.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"

namespace catalog_desk_test {

namespace fs = std::filesystem;
using catalog_test::Fixture;
using nlohmann::json;
using testing_support::error_of;
using testing_support::read_file;
using testing_support::write_file;

// Each search resumes after the text just inserted, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty needle matches at every position and
// the loop would not end.
std::string catalog_replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Member order matters here. The paths are initialised from `scratch` downwards, each from the one
// before it, and destruction runs the other way: the page goes first, then the process, then the
// scratch folder they used.
class DeskCatalog : public ::testing::Test {
 protected:
  // The program's copy in bin/, the catalog beside it unless `fixture` is null.
  void start(const Fixture* fixture, const json& settings = nullptr) {
    fs::create_directories(bin);
    if (!fs::exists(program)) {
      std::error_code ec;
      fs::create_hard_link(ORVANE_DESK_EXE, program, ec);
      // A hard link cannot cross file systems, so a failed link falls back to a full copy. Either
      // way `program` sits in `bin`.
      if (ec) fs::copy_file(ORVANE_DESK_EXE, program);
    }
    // With no fixture, `folder` stays an empty path and `bin` holds just the program.
    if (fixture) folder = fixture->write(bin);
    // The settings have to be on disk before the process starts. The default null json writes no
    // file at all, while an empty object would write one.
    if (!settings.is_null()) write_file(app_home / "settings.json", settings.dump(2));
    desk = std::make_unique<testing_support::DeskProcess>(home, std::map<std::string, std::string>{},
                                                          std::vector<std::string>{}, program);
    auto got = desk->wait_ready();
    // A failed ASSERT returns from start() alone, not from the test that called it. That is why
    // the tests wrap the call in ASSERT_NO_FATAL_FAILURE; without it they would go on with a null
    // `page`.
    ASSERT_TRUE(got) << desk->stderr_text();
    info = *got;
    page = open_page();
  }
  std::unique_ptr<testing_support::BridgePage> open_page() {
    auto p = testing_support::main_window_page(info.port, info.token);
    // This is EXPECT because ASSERT macros need a function returning void. A page that failed to
    // open is still handed back, with the failure recorded.
    EXPECT_TRUE(p->open());
    return p;
  }
  json call(const std::string& cmd, const json& args) { return page->call(cmd, args); }
  // A refused command is recorded as a failure with its name and arguments, but the test goes on
  // with whatever payload came back, which may be null.
  json ok(const std::string& cmd, const json& args) {
    auto r = call(cmd, args);
    EXPECT_EQ(error_of(r), "<ok>") << cmd << " " << args.dump();
    return r["payload"];
  }
  // Reads the ids from the settings file rather than asking the program, so it shows what was
  // really saved and in what order. If the key is missing or is not an array of strings, the
  // conversion throws and the test fails.
  std::vector<std::string> stored_ids() {
    auto s = json::parse(read_file(app_home / "settings.json"));
    return s["enabledBuiltinAgentIds"].get<std::vector<std::string>>();
  }
  // settings://changed frames seen so far on the page, waiting up to `wait` for at least `want`.
  std::size_t changed_events(std::size_t want, std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    auto count = [&] {
      return std::size_t(std::count_if(page->events.begin(), page->events.end(), [](const json& f) {
        return f["type"] == "event" && f["name"] == "settings://changed";
      }));
    };
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (count() < want && std::chrono::steady_clock::now() < deadline) {
      auto f = page->read_within(std::chrono::milliseconds(200));
      if (f.is_null()) {
        // count() looks at whatever `page` points to, so after this the frames gathered on the old
        // page no longer count.
        page = open_page();  // a timed-out read leaves the channel unusable
        break;
      }
      page->events.push_back(f);
    }
    return count();
  }

  testing_support::ScratchDir scratch{"desk-catalog"};
  // Built from `scratch`, so it must stay declared after it. The canonical form has symbolic links
  // resolved, and the paths below inherit that.
  const fs::path home = fs::canonical(scratch.path());
  const fs::path app_home = home / ".orvane-desk";
  const fs::path bin = home / "bin";
  const fs::path program = bin / "orvane-desk";
  // The catalog folder that Fixture::write returned. Tests damage files through it while the
  // program is running.
  fs::path folder;
  std::unique_ptr<testing_support::DeskProcess> desk;
  testing_support::BridgeInfo info;
  std::unique_ptr<testing_support::BridgePage> page;
};


TEST_F(DeskCatalog, ListsMatchTheGoldenFilesAndPromptsResolve) {
  Fixture f;
  // The stored ids are the reviewer with spaces around it, the same id again without them, one the
  // catalog lacks, and one with no prefix. The resolve checks below rely on the reviewer and
  // `gone` counting as enabled and on the tester not being listed.
  ASSERT_NO_FATAL_FAILURE(start(&f, {{"language", "en"},
                                     {"enabledBuiltinAgentIds",
                                      {" agency-agents:reviewer ", "agency-agents:reviewer", "agency-agents:gone", "x"}}}));
  for (std::string locale : {"zh-CN", "en-US"}) {
    auto golden = read_file(fs::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "agent_catalog" / ("list_" + locale + ".json"));
    // The golden files carry placeholders for the source URL and revision, filled in here from the
    // program's own constants, so a new pinned revision needs no edit to them.
    golden = catalog_replaced(catalog_replaced(golden, "@URL@", std::string(agent_catalog::upstream_source_url())), "@REV@",
                      std::string(agent_catalog::pinned_source_revision()));
    auto listed = call("list_built_in_agents", {{"locale", locale}});
    ASSERT_EQ(error_of(listed), "<ok>");
    EXPECT_EQ(listed["payload"], json::parse(golden)) << listed["payload"].dump(2);
  }

  auto prompt = ok("get_built_in_agent_prompt", {{"agentId", " agency-agents:tester "}});
  // The reply carries the trimmed id. The hash is expected in capitals here, but as plain
  // sha256_hex output for the reviewer below, so code that forced the replied hash into one case
  // would break one of the two checks.
  EXPECT_EQ(prompt, (json{{"id", "agency-agents:tester"},
                          {"prompt", "Write tests."},
                          {"promptHash", catalog_test::upper(util::sha256_hex("Write tests."))}}));
  EXPECT_EQ(ok("get_built_in_agent_prompt", {{"agentId", "agency-agents:reviewer"}})["prompt"],
            "# Reviewer\n\nReview the change.\n");

  // Resolving: the settings' language names it; a disabled agent and an enabled
  // id the catalog lost fail.
  EXPECT_EQ(ok("resolve_enabled_built_in_agent", {{"agentId", "agency-agents:reviewer "}}),
            (json{{"id", "agency-agents:reviewer"},
                  {"name", "Reviewer"},
                  {"icon", "🔍"},
                  {"prompt", "# Reviewer\n\nReview the change.\n"},
                  {"promptHash", util::sha256_hex("# Reviewer\n\nReview the change.\n")}}));
  // The tester exists in the catalog, as the prompt request above showed, but is not in the stored
  // list, so the refusal comes from the settings alone.
  EXPECT_EQ(error_of(call("resolve_enabled_built_in_agent", {{"agentId", "agency-agents:tester"}})),
            "built-in agent `agency-agents:tester` is disabled");
  EXPECT_EQ(error_of(call("resolve_enabled_built_in_agent", {{"agentId", "agency-agents:gone"}})),
            "unknown built-in agent id `agency-agents:gone`");
  // The file is edited behind the running program's back. The next resolve answers with the
  // Chinese name, so the command has to work from the settings on disk and not from a copy kept
  // since launch.
  auto s = json::parse(read_file(app_home / "settings.json"));
  s["language"] = "zh";
  write_file(app_home / "settings.json", s.dump());
  EXPECT_EQ(ok("resolve_enabled_built_in_agent", {{"agentId", "agency-agents:reviewer"}})["name"], "审查员");

  // A broken prompt fails only the commands that read it.
  fs::remove(folder / "ops/deployer.md");
  // The full stop becomes an exclamation mark, so the length stays the same and a size comparison
  // would not notice; the hash does.
  write_file(folder / "eng/reviewer.md", "# Reviewer\n\nReview the change!\n");
  EXPECT_EQ(error_of(call("get_built_in_agent_prompt", {{"agentId", "agency-agents:deployer"}})),
            "failed to read built-in agent prompt: No such file or directory");
  EXPECT_EQ(error_of(call("resolve_enabled_built_in_agent", {{"agentId", "agency-agents:reviewer"}})),
            "built-in agent prompt hash mismatch for `agency-agents:reviewer`");
  EXPECT_EQ(error_of(call("list_built_in_agents", {{"locale", "en"}})), "<ok>");
  // A broken catalog fails every command, the list included.
  write_file(folder / "agents.json", "{");
  // The comparison covers the fixed prefix, which is 31 characters long, and leaves the detail
  // after it open. The same command succeeded just before the file was damaged, so the running
  // program must notice the change without a restart.
  EXPECT_EQ(error_of(call("list_built_in_agents", {{"locale", "en"}})).substr(0, 31), "invalid agent catalog entries: ");
}

TEST_F(DeskCatalog, AProgramCopyWithoutACatalogBesideIt) {
  ASSERT_NO_FATAL_FAILURE(start(nullptr, {{"enabledBuiltinAgentIds", {"agency-agents:reviewer"}}}));
  EXPECT_EQ(error_of(call("list_built_in_agents", {{"locale", "en"}})), "Agency Agents catalog resource is unavailable");
  // Switching an agent off needs the catalog too, even though it would just take an id out of the
  // list. The last check of this test confirms that the refusal left the stored list alone.
  EXPECT_EQ(error_of(call("set_built_in_agent_enabled", {{"agentId", "agency-agents:reviewer"}, {"enabled", false}})),
            "Agency Agents catalog resource is unavailable");
  // The enabled test comes before the catalog is looked for.
  EXPECT_EQ(error_of(call("resolve_enabled_built_in_agent", {{"agentId", "agency-agents:tester"}})),
            "built-in agent `agency-agents:tester` is disabled");
  // This id is enabled, so it passes the test that stopped the tester and fails at the next step,
  // the catalog lookup.
  EXPECT_EQ(error_of(call("resolve_enabled_built_in_agent", {{"agentId", "agency-agents:reviewer"}})),
            "Agency Agents catalog resource is unavailable");
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"agency-agents:reviewer"}));
}

// The built program finds the catalog the build laid in its resources folder.
TEST(DeskShippedCatalog, ListsAndEveryPromptReads) {
  testing_support::ScratchDir home("desk-shipped-catalog");
  // No program path is passed, unlike in start(), so this runs the built program from its own
  // place instead of a linked copy.
  testing_support::DeskProcess desk(home.path());
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  auto listed = page->call("list_built_in_agents", {{"locale", "zh-CN"}});
  ASSERT_EQ(error_of(listed), "<ok>");
  EXPECT_EQ(listed["payload"]["provider"]["sourceRevision"], std::string(agent_catalog::pinned_source_revision()));
  ASSERT_EQ(listed["payload"]["divisions"].size(), 2u);
  // The division count is exact but the agent count is a lower bound, so agents can be added to
  // the shipped catalog without touching this test.
  ASSERT_GE(listed["payload"]["agents"].size(), 4u);
  for (auto& agent : listed["payload"]["agents"]) {
    EXPECT_EQ(error_of(page->call("get_built_in_agent_prompt", {{"agentId", agent["id"]}})), "<ok>") << agent.dump();
    // The home is a new scratch folder with no settings written to it, so no agent may come up as
    // enabled.
    EXPECT_FALSE(agent["enabled"].get<bool>());
  }
}

TEST_F(DeskCatalog, SwitchesRewriteTheListAndAnnounceIt) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(start(&f, {{"enabledBuiltinAgentIds",
                                      {"agency-agents:gone", " agency-agents:reviewer", "bad-id", "agency-agents:deployer",
                                       "agency-agents:deployer"}}}));
  using V = std::vector<std::string>;
  EXPECT_EQ(ok("set_built_in_agent_enabled", {{"agentId", " agency-agents:tester "}, {"enabled", true}}), nullptr);
  // One switch tidies the whole list. Of the five stored entries `bad-id` is dropped, the reviewer
  // is trimmed and the double deployer becomes one; the tester is added and the result is sorted.
  // `gone` is well formed and stays although the catalog lacks it.
  EXPECT_EQ(stored_ids(), (V{"agency-agents:deployer", "agency-agents:gone", "agency-agents:reviewer",
                             "agency-agents:tester"}));
  EXPECT_EQ(changed_events(1), 1u);
  // Nothing changes, and still the file is written and the change announced.
  EXPECT_EQ(ok("set_built_in_agent_enabled", {{"agentId", "agency-agents:tester"}, {"enabled", true}}), nullptr);
  EXPECT_EQ(changed_events(2), 2u);

  // Unknown ids and divisions: nothing written, no event.
  const auto before = read_file(app_home / "settings.json");
  // Ids are case-sensitive: `Tester` is not `tester`. The division error below quotes the id
  // without the spaces it was sent with.
  EXPECT_EQ(error_of(call("set_built_in_agent_enabled", {{"agentId", "agency-agents:Tester"}, {"enabled", true}})),
            "unknown built-in agent id `agency-agents:Tester`");
  EXPECT_EQ(error_of(call("set_built_in_agent_division_enabled", {{"divisionId", " nowhere "}, {"enabled", true}})),
            "unknown built-in agent division `nowhere`");
  EXPECT_EQ(read_file(app_home / "settings.json"), before);

  // Divisions: ops off and on again, eng's agents stay; the empty one only normalises.
  EXPECT_EQ(ok("set_built_in_agent_division_enabled", {{"divisionId", "ops"}, {"enabled", false}}), nullptr);
  EXPECT_EQ(changed_events(3), 3u);  // the refusals above sent none
  // Switching ops off takes out the deployer. The reviewer and the tester belong to eng, and
  // `gone` to no division, so they stay.
  EXPECT_EQ(stored_ids(), (V{"agency-agents:gone", "agency-agents:reviewer", "agency-agents:tester"}));
  EXPECT_EQ(ok("set_built_in_agent_division_enabled", {{"divisionId", "ops"}, {"enabled", true}}), nullptr);
  // Switching a division on enables each of its agents rather than bringing back the earlier
  // choice: the monitor was off before and is on now.
  EXPECT_EQ(stored_ids(), (V{"agency-agents:deployer", "agency-agents:gone", "agency-agents:monitor",
                             "agency-agents:reviewer", "agency-agents:tester"}));
  EXPECT_EQ(ok("set_built_in_agent_division_enabled", {{"divisionId", "eng"}, {"enabled", false}}), nullptr);
  EXPECT_EQ(stored_ids(), (V{"agency-agents:deployer", "agency-agents:gone", "agency-agents:monitor"}));
  EXPECT_EQ(ok("set_built_in_agent_division_enabled", {{"divisionId", "empty"}, {"enabled", true}}), nullptr);
  EXPECT_EQ(stored_ids(), (V{"agency-agents:deployer", "agency-agents:gone", "agency-agents:monitor"}));
  auto listed = ok("list_built_in_agents", {{"locale", "en"}});
  // Index 1 is ops with the deployer and the monitor, index 0 is eng with none left. `gone` is
  // still stored but adds to neither count.
  EXPECT_EQ(listed["divisions"][1]["enabledCount"], 2);
  EXPECT_EQ(listed["divisions"][0]["enabledCount"], 0);

  // Argument errors name the first faulty key.
  EXPECT_EQ(error_of(call("set_built_in_agent_enabled", json::object())),
            "invalid args `agentId` for command `set_built_in_agent_enabled`: command set_built_in_agent_enabled "
            "missing required key agentId");
  // The string "true" is not taken for a boolean. The 64 characters compared end at the colon,
  // which leaves the description of the type error open.
  EXPECT_EQ(error_of(call("set_built_in_agent_enabled", {{"agentId", "agency-agents:tester"}, {"enabled", "true"}}))
                .substr(0, 64),
            "invalid args `enabled` for command `set_built_in_agent_enabled`:");
  EXPECT_EQ(error_of(call("get_built_in_agent_prompt", json::object())),
            "invalid args `agentId` for command `get_built_in_agent_prompt`: command get_built_in_agent_prompt missing "
            "required key agentId");
  // Settings that save without a warning must log nothing under this tag; the next test covers a
  // save that does warn.
  EXPECT_EQ(desk->stderr_text().find("[agent-catalog]"), std::string::npos) << desk->stderr_text();
}

TEST_F(DeskCatalog, ASaveWarningIsLoggedOnceAfterTheCommit) {
  Fixture f;
  // The shell path does not exist, so saving raises a warning about a setting the command never
  // touched. The switch must still succeed, be stored and be announced.
  ASSERT_NO_FATAL_FAILURE(start(&f, {{"terminalShellPath", "/nowhere/sh"}}));
  EXPECT_EQ(ok("set_built_in_agent_enabled", {{"agentId", "agency-agents:monitor"}, {"enabled", true}}), nullptr);
  EXPECT_EQ(changed_events(1), 1u);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"agency-agents:monitor"}));
  const auto err = desk->stderr_text();
  const std::string line = "[agent-catalog] settings committed with warning: rejected settings: terminalShellPath: ";
  auto at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  // The search starts one character past the first hit, so a second copy of the line would be
  // found.
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
}

TEST_F(DeskCatalog, TwentyConcurrentPairsOfSwitchesAllLand) {
  Fixture f;
  for (int i = 0; i < 40; ++i) {
    auto path = "ops/w" + std::to_string(i) + ".md";
    f.prompts.push_back({path, "Worker " + std::to_string(i)});
    // This is a copy of the fourth agent, used as a template. The fields not overwritten below,
    // such as its division, carry over to each worker, and the copy stays valid while the array
    // grows.
    auto a = f.agents["agents"][3];
    a["id"] = "agency-agents:w" + std::to_string(i);
    a["promptPath"] = path;
    a["promptHash"] = util::sha256_hex(f.prompts.back().second);
    f.agents["agents"].push_back(a);
  }
  // The manifest states the number of agents separately, so it has to be raised along with the 40
  // entries added above.
  f.manifest["agentCount"] = 45;
  // No settings are passed, so the stored list starts without ids and must end up as exactly the
  // 40 workers.
  ASSERT_NO_FATAL_FAILURE(start(&f));
  std::vector<std::future<std::string>> pairs;
  for (int i = 0; i < 20; ++i)
    pairs.push_back(std::async(std::launch::async, [this, i] {
      // Each thread opens its own page, so the requests reach the program over separate channels
      // and can overlap.
      auto p = open_page();
      std::string out;
      // Pair i switches workers 2i and 2i+1, so pair 7 takes w14 and w15. The 20 pairs cover 0 to
      // 39 with no overlap, and a missing id can only be a lost update.
      for (int k : {2 * i, 2 * i + 1})
        out += error_of(p->call("set_built_in_agent_enabled",
                                {{"agentId", "agency-agents:w" + std::to_string(k)}, {"enabled", true}}));
      return out;
    }));
  // get() waits for its thread, so the switches have finished before the file is read below.
  for (auto& p : pairs) EXPECT_EQ(p.get(), "<ok><ok>");
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back("agency-agents:w" + std::to_string(i));
  // The order is by text, not by number: w10 comes before w2. The program stores its list sorted
  // the same way.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored_ids(), expected);
}

}  // namespace catalog_desk_test
