// Routines other subsystems run on their own records: plugin model entries, session look-ups, catalog, skill and memory lists, search
// clauses, size estimates, model entries, configuration files, displays,
// trimmed pieces and resolved paths.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_catalog/views.hpp"
#include "computer_use/displays.hpp"
#include "engine/agents/codex/key.hpp"
#include "engine/agents/dsh/images.hpp"
#include "engine/models/grok_entries.hpp"
#include "engine/run/lookups.hpp"
#include "engine/run/session_lookups.hpp"
#include "files/resolved_paths.hpp"
#include "history/search_clauses.hpp"
#include "memory/entries.hpp"
#include "plugin_host/catalog_routines.hpp"
#include "provider_files/official.hpp"
#include "skills_hub/record_keys.hpp"
#include "support/temp_home.hpp"
#include "util/pieces.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The provider is the text before the first slash, and an id without a slash gets an empty
// provider, not an error. The id itself is kept whole, so "a/b/c" gives provider "a" and still id
// "a/b/c".
TEST(PluginRoutines, ModelEntries) {
  auto entries = plugin_host::catalog_model_entries({"openai/gpt-5", "plain", "a/b/c"}, std::nullopt);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].provider, "openai");
  EXPECT_EQ(entries[1].provider, "");
  EXPECT_EQ(entries[2].provider, "a");
  EXPECT_EQ(entries[2].id, "a/b/c");
  EXPECT_FALSE(entries[0].name || entries[0].description || entries[0].context_window);
  EXPECT_EQ(plugin_host::catalog_model_entries({"openai/gpt-5"}, "mine")[0].provider, "mine");
  // An empty override counts as no override, so the provider comes from the id again, while "mine"
  // above replaces "openai".
  EXPECT_EQ(plugin_host::catalog_model_entries({"openai/gpt-5"}, "")[0].provider, "openai");
}

TEST(SessionLookups, KeyVariablesProvidersImagesAndFirstStrings) {
  // Each table meets a different rule: a is not a string, b starts with a digit once trimmed, c
  // holds a hyphen, d is empty, and e is valid after trimming. f is valid too but comes after e,
  // which shows that the first usable name wins.
  auto tables = toml::parse(R"(
[a]
env_key = 1
[b]
env_key = "  9KEY "
[c]
env_key = "MY-KEY"
[d]
env_key = ""
[e]
env_key = "  MY_KEY_2  "
[f]
env_key = "LATER"
)");
  // These pointers refer into `tables`, which must outlive them. The vector's order, not the
  // document's, sets which table is asked first.
  std::vector<const toml::table*> order;
  for (auto* name : {"a", "b", "c", "d", "e", "f"}) order.push_back(tables[name].as_table());
  EXPECT_EQ(engine::lookups::codex_key_variable(order), "MY_KEY_2");
  // Only a to d remain, none with a usable name, so the answer is nullopt and not a guess from a
  // rejected value.
  order.resize(4);
  EXPECT_EQ(engine::lookups::codex_key_variable(order), std::nullopt);

  // A name starts with an ASCII letter or an underscore and goes on with those or digits. "Ä"
  // fails because letters outside ASCII do not count.
  const std::pair<const char*, bool> names[] = {{"_A1", true}, {"a", true}, {"1A", false}, {"A-B", false},
                                                {"", false},   {"Ä", false}, {"A B", false}};
  for (auto& [n, ok] : names) EXPECT_EQ(engine::lookups::is_valid_env_var_name(n), ok) << n;

  // The numeric provider and the bare string are passed over without an error. Two records match
  // "p" and the first, with n = 1, is returned; no match gives a null pointer.
  auto providers = json::parse(R"([{"provider": 5}, "x", {"provider": "p", "n": 1}, {"provider": "p", "n": 2}])");
  auto* found = engine::lookups::dsh_provider_entry(providers, "p");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["n"], 1);
  EXPECT_FALSE(engine::lookups::dsh_provider_entry(providers, "q"));
  // The word must be an element of an array and match exactly: "Image" fails on case, and a bare
  // string "image" fails because it is not a list.
  EXPECT_TRUE(engine::lookups::accepts_image_input(json::parse(R"(["text", "image"])")));
  EXPECT_FALSE(engine::lookups::accepts_image_input(json::parse(R"(["text", "Image"])")));
  EXPECT_FALSE(engine::lookups::accepts_image_input(json("image")));

  // The MiniMax answers: the first value that is a string, in the answers' order.
  auto answers = ordered_json::parse(R"({"q1": ["a", "b"], "q2": "Allow", "q3": "Deny"})");
  // q1 is skipped although its array holds strings, because only a value that is itself a string
  // counts. The ordered JSON type matters here, since "first" means the order in which the answers
  // were written.
  EXPECT_EQ(engine::lookups::first_string(answers), "Allow");
}

TEST(CatalogRoutines, AgentAndDivisionViews) {
  using agent_catalog::CatalogAgent;
  using agent_catalog::CatalogDivision;
  std::vector<CatalogDivision> divisions{{"eng", 1, 2, "🛠", std::nullopt, {"Engineering", "工程"}},
                                         {"ops", 2, 1, std::nullopt, "#f00", {"Ops", "运维"}}};
  std::vector<CatalogAgent> agents{
      {"agency-agents:a", "agency-agents", "eng", "r", "a.md", "h", {"A", "甲"}, {"Does A", "做甲"}, "🤖"},
      {"agency-agents:b", "agency-agents", "eng", "r", "b.md", "h", {"B", "乙"}, {"Does B", "做乙"}, std::nullopt},
      {"agency-agents:c", "agency-agents", "ops", "r", "c.md", "h", {"C", "丙"}, {"Does C", "做丙"}, std::nullopt}};
  // "agency-agents:x" belongs to no agent of any division.
  std::set<std::string> enabled{"agency-agents:a", "agency-agents:x"};

  // The locale is trimmed and compared without regard to case, so " ZH-cn " selects the Chinese
  // texts.
  ordered_json views = agent_catalog::agent_views(agents, " ZH-cn ", enabled);
  EXPECT_EQ(views[0].dump(),
            R"({"id":"agency-agents:a","divisionId":"eng","name":"甲","description":"做甲","icon":"🤖","enabled":true})");
  EXPECT_EQ(views[1]["icon"], nullptr);
  EXPECT_EQ(views[1]["enabled"], false);
  EXPECT_EQ(agent_catalog::agent_views(agents, "en-US", enabled)[2].name, "C");
  EXPECT_EQ(agent_catalog::agent_views(agents, "zh", enabled)[2].name, "丙");
  // Chinese needs "zh" alone or with a hyphenated region after it. "zhx" merely begins with the
  // same letters and gets the English name, so a plain prefix test would not do.
  EXPECT_EQ(agent_catalog::agent_views(agents, "zhx", enabled)[2].name, "C");

  ordered_json divs = agent_catalog::division_views(divisions, "en", agents, enabled);
  // eng has agents a and b, with only a enabled, hence count 2 and enabledCount 1; the unmatched
  // id in `enabled` adds to neither division. An absent icon or color is written as null, so the
  // keys stay the same for both.
  EXPECT_EQ(divs.dump(), R"([{"id":"eng","order":1,"icon":"🛠","color":null,"label":"Engineering","count":2,"enabledCount":1},)"
                         R"({"id":"ops","order":2,"icon":null,"color":"#f00","label":"Ops","count":1,"enabledCount":0}])");
  EXPECT_EQ(agent_catalog::division_ids(divisions), (std::set<std::string>{"eng", "ops"}));
}

TEST(CatalogRoutines, SkillKeysAndMemoryLists) {
  // A key is the id, "@" and the signature. Ids that are numbers or booleans are written as their
  // JSON text, and a missing or null signature leaves nothing after the "@", which itself stays.
  auto skills = ordered_json::parse(R"([{"id": "s1", "sourceSignature": "abc"}, {"id": 7}, {"id": true, "sourceSignature": null}])");
  EXPECT_EQ(skills_hub::core::source_keys({skills.begin(), skills.end()}),
            (std::vector<std::string>{"s1@abc", "7@", "true@"}));
  // The form is owner/name@branch, with the same treatment of a numeric name and a missing branch
  // as in the skill keys.
  auto repos = ordered_json::parse(R"([{"owner": "o", "name": "n", "branch": "main"}, {"owner": "o", "name": 2.5}])");
  EXPECT_EQ(skills_hub::core::repository_keys({repos.begin(), repos.end()}),
            (std::vector<std::string>{"o/n@main", "o/2.5@"}));
  // Paths are lowercased before they enter the set, beyond ASCII as well ("/ÄB" becomes "/äb"), so
  // the first two records collapse into one. The record without a directory adds an empty string,
  // giving three members from four records.
  auto targets = ordered_json::parse(R"([{"directory": "/Home/Skills"}, {"directory": "/home/skills"}, {"directory": "/ÄB"}, {}])");
  EXPECT_EQ(skills_hub::core::directory_set({targets.begin(), targets.end()}),
            (std::set<std::string>{"/home/skills", "/äb", ""}));

  std::vector<memory::MemoryEntry> entries{{"e1", "memory", "bot", "old", "user", 10, 10},
                                           {"e2", "memory", "bot", "keep", "agent", 20, 30}};
  // Taken before the call as a lower bound for the new timestamp. The check below allows equality
  // because both readings can fall in the same millisecond.
  const auto before = util::now_ms();
  // Only the entry with the given id gets the new content and a fresh updated_at; its created_at
  // and source stay. The input list is left alone, as review_lines still finds "old" in it further
  // down.
  auto rebuilt = memory::rebuild_entries(entries, "e1", "new");
  ASSERT_EQ(rebuilt.size(), 2u);
  EXPECT_EQ(rebuilt[0].content, "new");
  EXPECT_GE(rebuilt[0].updated_at, before);
  EXPECT_EQ(rebuilt[0].created_at, 10);
  EXPECT_EQ(rebuilt[0].source, "user");
  EXPECT_EQ(rebuilt[1], entries[1]);
  // An unknown id changes nothing and appends nothing. The comparison covers whole entries,
  // timestamps included.
  EXPECT_EQ(memory::rebuild_entries(entries, "nope", "x"), entries);
  EXPECT_EQ(memory::review_lines(entries), (std::vector<std::string>{"- old", "- keep"}));
  EXPECT_EQ(ordered_json(entries[1]).dump(),
            R"({"id":"e2","target":"memory","botId":"bot","content":"keep","source":"agent","createdAt":20,"updatedAt":30})");
}

TEST(SearchAndConfigRoutines, ClausesEstimatesModelsAndFiles) {
  // The first number is excluded and the last included: (1, 4) yields ?2, ?3 and ?4, which leaves
  // ?1 for another value in the same statement. Equal bounds therefore give an empty list.
  EXPECT_EQ(history::search::like_conditions(1, 4),
            (std::vector<std::string>{"m2.text LIKE ?2 ESCAPE '\\'", "m2.text LIKE ?3 ESCAPE '\\'",
                                      "m2.text LIKE ?4 ESCAPE '\\'"}));
  EXPECT_TRUE(history::search::like_conditions(3, 3).empty());

  history::Message plain;
  plain.text = "hello";  // 128 + 5
  history::Message full;
  full.text = "ab";
  full.ts = "t";
  full.model = "mm";
  full.images = {"img"};
  full.args = dispatch::json{{"k", "vv"}, {"n", 1}};           // (1+2+32) + (1+8+32) = 76
  full.todos = dispatch::json{{"items", {{{"content", "c"}, {"status", "done"}}}}, {"replace", false}};  // 1+4+32
  EXPECT_EQ(history::estimate_record_size(plain), 133u);
  EXPECT_EQ(history::estimate_record_size(full), 128u + 2 + 1 + 2 + 3 + 76 + 37);
  EXPECT_EQ(history::estimate_records_size({plain, full}), 133u + 249);
  // Each array element costs its own size plus 32. Null counts as 8, like the number in the args
  // above, and a string as its length.
  EXPECT_EQ(history::estimate_json_size(dispatch::json::array({nullptr, "abc"})), 8u + 32 + 3 + 32);

  auto grok = engine::models::grok::configured_model_entries({"grok-4", "grok-code"});
  ASSERT_EQ(grok.size(), 2u);
  EXPECT_EQ(ordered_json(grok[1]).dump(), ordered_json(engine::models::EngineModel{"grok-code", {}, {}, "grok", {}}).dump());
  EXPECT_EQ(grok[0].provider, "grok");

  testing_support::ScratchDir dir("official");
  testing_support::write_file(dir / "config.toml", "a = 1\n");
  fs::create_directories(dir / "settings.json");  // exists, cannot be read as a file
  // A missing file is not an error: it comes back in its place with exists false and empty
  // content. Its format is still known, since "json" can only come from the path here.
  auto files = provider_files::read_official_config_files({dir / "config.toml", dir / "missing.json"});
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].format, "toml");
  EXPECT_EQ((*files)[0].content, "a = 1\n");
  EXPECT_TRUE((*files)[0].exists);
  EXPECT_EQ((*files)[1].format, "json");
  EXPECT_FALSE((*files)[1].exists);
  EXPECT_EQ((*files)[1].content, "");
  // One file that exists but cannot be read fails the whole call, even though config.toml before
  // it was readable. The error names the path that failed.
  auto failed = provider_files::read_official_config_files({dir / "config.toml", dir / "settings.json"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "read " + (dir / "settings.json").string() + ": Is a directory");
  EXPECT_EQ(provider_files::config_path_texts({dir / "a.json"}), (std::vector<std::string>{(dir / "a.json").string()}));
}

TEST(SearchAndConfigRoutines, DisplaysPiecesAndPaths) {
  // The second monitor's fields could not be read: each takes its fallback alone.
  std::vector<computer_use::Monitor> monitors{{1, "eDP-1", -1920, 0, 2880, 1800, 1.5f, true}, {2, {}, {}, {}, {}, {}, {}, {}}};
  auto displays = computer_use::display_list(monitors);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(ordered_json(displays[0]).dump(),
            R"({"id":1,"name":"eDP-1","x":-1920,"y":0,"width":2880,"height":1800,"scale":1.5,"primary":true})");
  // The scale falls back to 1.0 while the other numbers fall back to 0.
  EXPECT_EQ(ordered_json(displays[1]).dump(),
            R"({"id":2,"name":"","x":0,"y":0,"width":0,"height":0,"scale":1.0,"primary":false})");

  // Empty pieces are dropped: the two pluses after "shift" enclose one. Below, the ideographic
  // space U+3000 counts as white space, so the piece made of it alone disappears as well.
  EXPECT_EQ(util::trimmed_pieces(" ctrl + shift++ a ", "+"), (std::vector<std::string>{"ctrl", "shift", "a"}));
  EXPECT_EQ(util::trimmed_pieces("/a:\u3000:/b", ":"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(util::trimmed_pieces("  ", ",").empty());

  testing_support::ScratchDir dir("resolved");
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  // The link resolves to its target. "new.txt" does not exist, but its parent does, so the
  // resolved parent plus the name is returned. The path under "gone" has no existing parent and is
  // left out, as is the empty path, so two of four inputs remain.
  auto resolved = files::resolved_paths({dir / "link", dir / "real" / "new.txt", dir / "gone" / "x" / "y", ""});
  EXPECT_EQ(resolved, (std::vector<fs::path>{fs::canonical(dir / "real"), fs::canonical(dir / "real") / "new.txt"}));
}
