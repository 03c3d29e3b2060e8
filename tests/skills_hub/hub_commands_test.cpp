// The two hub commands through the loopback bridge and the real dispatcher in a
// temporary HOME: registry.json compared byte for byte, answers in wire order,
// failures as the {code, message} object.
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "skills_hub/error.hpp"
#include "skills_hub/registry.hpp"
#include "skills_hub/services.hpp"
#include "support/workspace_desk.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::write_file;

// The listing is expected to answer this text when the file is missing, damaged or holds no list.
// It is compared with dump() output, so it must stay compact and keep the key order owner, name,
// branch, enabled. The position of the entries matters too: one test removes the second one by
// index.
const char* const kDefaultsJson =
    R"([{"owner":"anthropics","name":"skills","branch":"main","enabled":true},)"
    R"({"owner":"ComposioHQ","name":"awesome-claude-skills","branch":"master","enabled":true},)"
    R"({"owner":"daymade","name":"claude-code-skills","branch":"master","enabled":true},)"
    R"({"owner":"obra","name":"superpowers","branch":"main","enabled":true}])";

class HubCommands : public ::testing::Test {
 protected:
  // A hub home set by the user would move every file these tests read.
  void SetUp() override {
    platform::env::unset("PALLIX_SKILLS_HUB_HOME");
    // The lambda holds a pointer to this fixture, so the clock must not outlive it. TearDown puts
    // the default services back while the members still exist.
    skills_hub::services().now_ms = [this] { return now.load(); };
  }
  void TearDown() override {
    platform::env::reset("PALLIX_SKILLS_HUB_HOME");
    skills_hub::services() = skills_hub::default_services();
  }

  // The answer is an ordered_json, so dump() shows the keys in wire order. The params go out as
  // given, which lets tests send null, numbers or strings where an object belongs.
  ojson query(const std::string& mode, const json& params = json::object()) {
    return d.payload("skills_hub_query", {{"mode", mode}, {"params", params}});
  }
  ojson mutate(const std::string& action, const json& payload) {
    return d.payload("skills_hub_mutate", {{"action", action}, {"payload", payload}});
  }
  // "code: message" of a failed call, "<ok>" for a success.
  std::string failure(const std::string& cmd, const json& args) {
    auto frame = d.call(cmd, args);
    if (frame.value("ok", false)) return "<ok>";
    const auto& e = frame["error"];
    return e.is_object() ? e["code"].get<std::string>() + ": " + e["message"].get<std::string>() : e.dump();
  }
  std::string registry_text() { return read_file(hub / "registry.json"); }
  // Two-space indentation, keys in insertion order and one closing line feed: the exact bytes
  // expected on disk.
  static std::string file_form(const ojson& value) { return value.dump(2) + "\n"; }
  // The content does not matter. Tests only look at whether the file is still there after a
  // mutation.
  void put_cache() { write_file(hub / "discover-cache.json", "{}"); }

  testing_support::WorkspaceDesk d{"hub-cmd"};
  // Initialised from d, so it has to be declared after it.
  const fs::path hub = d.app_home / "skills-hub";
  // Atomic because the clock lambda reads it on whichever thread asks for the time, while the test
  // body changes it.
  std::atomic<std::int64_t> now{1'700'000'000'000};
};

TEST_F(HubCommands, AddAndRemoveRepositoriesRewriteTheRegistry) {
  // No file yet: the defaults are listed and reach the file with the first write.
  EXPECT_EQ(query("repos").dump(), std::string(R"({"repos":)") + kDefaultsJson + "}");
  // Listing alone must not create the file.
  EXPECT_FALSE(fs::exists(hub / "registry.json"));

  put_cache();
  // The owner is trimmed, the unknown key "extra" is dropped, and the absent branch and enabled
  // become "main" and true.
  auto added = mutate("add_repo", {{"repo", {{"owner", "  alice "}, {"name", "tools"}, {"extra", 1}}}});
  EXPECT_EQ(added.dump(), R"({"ok":true,"repo":{"owner":"alice","name":"tools","branch":"main","enabled":true}})");
  auto repos = ojson::parse(kDefaultsJson);
  repos.push_back(added["repo"]);
  EXPECT_EQ(registry_text(), file_form(ojson{{"repos", repos}, {"skills", ojson::array()}}));
  EXPECT_FALSE(fs::exists(hub / "discover-cache.json"));

  // The same repository in other letters replaces the entry and goes last.
  write_file(hub / "registry.json",
             R"({"repos": [{"owner": "Alice", "name": "Tools", "note": "old"}, {"owner": "b", "name": "c"}],)"
             R"( "skills": [{"id": "x", "kept": true}], "dropped": 1})");
  put_cache();
  // "ALICE/tools" matches the stored "Alice/Tools". The entry is replaced, not merged, so its
  // "note" disappears, and " dev " is trimmed.
  added = mutate("add_repo", {{"repo", {{"owner", "ALICE"}, {"name", "tools"}, {"branch", " dev "}, {"enabled", false}}}});
  EXPECT_EQ(added["repo"].dump(), R"({"owner":"ALICE","name":"tools","branch":"dev","enabled":false})");
  // What the rewrite keeps: the untouched entry b/c gains no branch or enabled, and the skill
  // keeps its unknown key "kept". The unknown top-level key "dropped" is lost.
  EXPECT_EQ(registry_text(), "{\n"
                             "  \"repos\": [\n"
                             "    {\n"
                             "      \"owner\": \"b\",\n"
                             "      \"name\": \"c\"\n"
                             "    },\n"
                             "    {\n"
                             "      \"owner\": \"ALICE\",\n"
                             "      \"name\": \"tools\",\n"
                             "      \"branch\": \"dev\",\n"
                             "      \"enabled\": false\n"
                             "    }\n"
                             "  ],\n"
                             "  \"skills\": [\n"
                             "    {\n"
                             "      \"id\": \"x\",\n"
                             "      \"kept\": true\n"
                             "    }\n"
                             "  ]\n"
                             "}\n");
  EXPECT_FALSE(fs::exists(hub / "discover-cache.json"));

  // Refusals leave the file alone; their code is "internal".
  const std::string before = registry_text();
  // One character over the limit; a branch of 100 characters is accepted further down.
  const std::string branch101(101, 'b');
  // The rows cover a branch that is too long, a slash in a branch, a leading hyphen, an inner
  // space, an owner that is blank once trimmed, and null in place of the repository.
  const std::pair<json, const char*> refused[] = {
      {{{"owner", "o"}, {"name", "n"}, {"branch", branch101}}, "internal: Repository branch contains unsupported characters"},
      {{{"owner", "o"}, {"name", "n"}, {"branch", "a/b"}}, "internal: Repository branch contains unsupported characters"},
      {{{"owner", "-x"}, {"name", "n"}},
       "internal: Repository owner and name may only contain letters, digits, '.', '_', or '-'"},
      {{{"owner", "o"}, {"name", "n n"}},
       "internal: Repository owner and name may only contain letters, digits, '.', '_', or '-'"},
      {{{"owner", "   "}, {"name", "n"}}, "internal: Repository owner and name are required"},
      {nullptr, "internal: Repository owner and name are required"},
  };
  for (auto& [repo, want] : refused)
    EXPECT_EQ(failure("skills_hub_mutate", {{"action", "add_repo"}, {"payload", {{"repo", repo}}}}), want) << repo;
  EXPECT_EQ(failure("skills_hub_mutate", {{"action", "add_repo"}, {"payload", json::object()}}),
            "internal: Repository owner and name are required");
  // One comparison after all seven refusals is enough, since a change made by one of them would
  // still show here.
  EXPECT_EQ(registry_text(), before);
  // The upper edge of the rules: exactly 100 characters of branch, and an owner with a dot, an
  // underscore and a hyphen that is not leading.
  EXPECT_EQ(mutate("add_repo", {{"repo", {{"owner", "a.b_c-d"}, {"name", "x"}, {"branch", std::string(100, 'b')}}}})["ok"], true);

  // Removing an unlisted repository still rewrites the file and succeeds.
  put_cache();
  // Written compact on purpose: the indented text expected afterwards can only come from a
  // rewrite, although the list itself is unchanged.
  write_file(hub / "registry.json", R"({"repos":[{"owner":"b","name":"c"}],"skills":[]})");
  EXPECT_EQ(mutate("remove_repo", {{"owner", "no"}, {"name", "such"}}).dump(), R"({"ok":true})");
  EXPECT_EQ(registry_text(), file_form(ojson::parse(R"({"repos":[{"owner":"b","name":"c"}],"skills":[]})")));
  EXPECT_FALSE(fs::exists(hub / "discover-cache.json"));
  // Removal ignores letter case as well. Taking out the last entry leaves an empty list in the
  // file, not the defaults.
  EXPECT_EQ(mutate("remove_repo", {{"owner", "B"}, {"name", "C"}}).dump(), R"({"ok":true})");
  EXPECT_EQ(registry_text(), file_form(ojson::parse(R"({"repos":[],"skills":[]})")));

  // A default removed while the file holds no repository list: the other three are written.
  write_file(hub / "registry.json", R"({"skills": [{"id": "s"}]})");
  EXPECT_EQ(mutate("remove_repo", {{"owner", "ComposioHQ"}, {"name", "Awesome-Claude-Skills"}}).dump(), R"({"ok":true})");
  auto three = ojson::parse(kDefaultsJson);
  // Index 1 is the default removed above, whose name was given there in other letters.
  three.erase(1);
  EXPECT_EQ(registry_text(), file_form(ojson{{"repos", three}, {"skills", ojson::parse(R"([{"id":"s"}])")}}));
}

TEST_F(HubCommands, RepositoryListing) {
  fs::create_directories(hub);
  // An empty list is a valid state of its own and does not bring the defaults back.
  write_file(hub / "registry.json", R"({"repos": [], "skills": []})");
  EXPECT_EQ(query("repos").dump(), R"({"repos":[]})");
  // Odd field values are normalised instead of refused. A blank branch becomes "main", the number
  // 5 becomes "5", and only the boolean false disables: the text "false" and the number 0 leave
  // the entry enabled. Even the bare string "junk" yields a record, with empty owner and name.
  write_file(hub / "registry.json",
             R"({"repos": [{"owner": " o ", "name": "n", "branch": "   ", "enabled": "false"},)"
             R"( {"owner": 5, "name": "n", "enabled": false}, {"owner": "o", "name": "m", "enabled": 0}, "junk"]})");
  EXPECT_EQ(query("repos").dump(),
            R"({"repos":[{"owner":"o","name":"n","branch":"main","enabled":true},)"
            R"({"owner":"5","name":"n","branch":"main","enabled":false},)"
            R"({"owner":"o","name":"m","branch":"main","enabled":true},)"
            R"({"owner":"","name":"","branch":"main","enabled":true}]})");
  // A "repos" value that is not an array counts as no list at all, so the defaults answer.
  write_file(hub / "registry.json", R"({"repos": {"not": "a list"}})");
  EXPECT_EQ(query("repos").dump(), std::string(R"({"repos":)") + kDefaultsJson + "}");
  fs::remove(hub / "registry.json");
  EXPECT_EQ(query("repos").dump(), std::string(R"({"repos":)") + kDefaultsJson + "}");
}

TEST_F(HubCommands, ActivityLimitsAndTrim) {
  // 600 records, the 590th not JSON.
  std::string log;
  // Oldest first, with ts equal to the line's number, so the expected counts and positions can be
  // worked out by hand.
  for (int i = 1; i <= 600; ++i) log += i == 590 ? "not json\n" : R"({"ts":)" + std::to_string(i) + "}\n";
  // The extra blank lines must not use up places in the limit. The last 50 records are 551 to 600,
  // and without 590 that makes 49.
  write_file(hub / "activity.jsonl", log + "\n\n");
  auto count = [&](const json& params) { return query("activity", params)["activity"].size(); };
  // The last 50 lines hold line 590, which counts but is skipped.
  EXPECT_EQ(count({{"limit", 0}}), 49u);       // 0 is absent: the default 50 ...
  EXPECT_EQ(count(json::object()), 49u);
  EXPECT_EQ(count({{"limit", 0.5}}), 99u);     // ... 0.5 truncates to 0: 100
  // Negative limits are raised to 1, which leaves record 600 alone.
  EXPECT_EQ(count({{"limit", -5}}), 1u);
  EXPECT_EQ(count({{"limit", -3}}), 1u);
  EXPECT_EQ(count({{"limit", 10000}}), 499u);
  // Numeric text is accepted as a number, while text that is no number falls back to the default
  // of 50.
  EXPECT_EQ(count({{"limit", "7"}}), 7u);
  EXPECT_EQ(count({{"limit", "x"}}), 49u);
  // Twelve lines, 589 to 600, are taken before the bad one is skipped. Newest first, index 0 is
  // 600, index 9 is 591 and index 10 is 589.
  auto newest = query("activity", {{"limit", 12}})["activity"];
  EXPECT_EQ(newest[0]["ts"], 600);
  EXPECT_EQ(newest[10]["ts"], 589);  // 590 skipped but counted
  EXPECT_EQ(newest.size(), 11u);
  EXPECT_EQ(query("activity", "not an object")["activity"].size(), 49u);

  // Appending past 256 KiB keeps the last 500 lines and one line feed.
  fs::remove(hub / "activity.jsonl");
  const std::string pad(600, 'p');
  std::size_t appended = 0;
  // The existence check comes first because file_size throws on a missing file. The loop stops
  // within 700 bytes of the limit, and the three appends after it, each over 600 bytes, are sure
  // to cross it.
  while (!fs::exists(hub / "activity.jsonl") || fs::file_size(hub / "activity.jsonl") <= 262'144 - 700) {
    skills_hub::registry::append_activity(ojson{{"action", "install"}, {"n", appended++}, {"pad", pad}});
  }
  // Each record is longer than 600 bytes, so at most 436 of them fit before the loop ends.
  EXPECT_LT(appended, 500u);  // fewer lines than the kept count: nothing trimmed yet
  now = 42;
  for (int i = 0; i < 3; ++i) skills_hub::registry::append_activity(ojson{{"action", "x"}, {"n", appended++}, {"pad", pad}});
  const std::string text = read_file(hub / "activity.jsonl");
  // The trim goes by number of lines, not by size: with fewer than 500 lines the file may stay
  // above the limit.
  EXPECT_GT(text.size(), 262'144u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::ptrdiff_t(appended));
  ASSERT_GT(text.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  // No blank line may be left at the end once the limit has been crossed.
  EXPECT_NE(text[text.size() - 2], '\n');

  // Past 500 lines the trim keeps the last 500.
  fs::remove(hub / "activity.jsonl");
  const std::string big(1000, 'q');
  // With over 1000 bytes each, even 500 kept lines exceed the size limit. Of the records 0 to 519
  // the first 20 must go, so the file starts at ts 20.
  for (int i = 0; i < 520; ++i) skills_hub::registry::append_activity(ojson{{"ts", i}, {"action", "a"}, {"pad", big}});
  const std::string trimmed = read_file(hub / "activity.jsonl");
  EXPECT_EQ(std::count(trimmed.begin(), trimmed.end(), '\n'), 500);
  EXPECT_TRUE(trimmed.starts_with(R"({"ts":20,"action":"a")"));
  EXPECT_EQ(trimmed.back(), '\n');
  auto first = query("activity", {{"limit", 1}})["activity"][0];
  EXPECT_EQ(first["ts"], 519);
  EXPECT_EQ(first["action"], "a");
}

TEST_F(HubCommands, DispatchOfModesAndActions) {
  // Modes match exactly, without case folding or trimming. In the last row the params are wrong
  // too, yet the mode is what gets reported.
  const std::pair<json, std::string> queries[] = {
      {{{"mode", "Installed"}, {"params", json::object()}}, "invalid_input: Unknown skills mode"},
      {{{"mode", " installed"}, {"params", json::object()}}, "invalid_input: Unknown skills mode"},
      {{{"mode", "nope"}, {"params", 3}}, "invalid_input: Unknown skills mode"},
  };
  for (auto& [args, want] : queries) EXPECT_EQ(failure("skills_hub_query", args), want) << args;
  // Params that are not an object count as none, and an activity log that does not exist yet reads
  // as an empty list.
  for (const json& params : {json(nullptr), json::array(), json(3)}) {
    EXPECT_EQ(query("repos", params).dump(), std::string(R"({"repos":)") + kDefaultsJson + "}");
    EXPECT_EQ(query("activity", params).dump(), R"({"activity":[]})");
  }
  EXPECT_EQ(failure("skills_hub_mutate", {{"action", "Install"}, {"payload", json::object()}}),
            "invalid_input: Unknown skills action");
  // Even a payload that is no object succeeds here, because removing something unlisted is not an
  // error.
  EXPECT_EQ(failure("skills_hub_mutate", {{"action", "remove_repo"}, {"payload", 3}}), "<ok>");

  // Empty payloads: each action's own refusal.
  const std::pair<const char*, std::string> actions[] = {
      {"install", "invalid_input: Missing GitHub repository information"},
      {"uninstall", "not_found: Managed skill not found"},
      {"restore", "internal: Nothing to restore"},
      {"set_targets", "internal: Managed skill not found"},
      {"import_local", "internal: Invalid skill directory"},
      {"delete_local", "internal: Invalid skill directory"},
  };
  for (auto& [action, want] : actions)
    EXPECT_EQ(failure("skills_hub_mutate", {{"action", action}, {"payload", json::object()}}), want) << action;

  // A blocking task that throws: the pool's description under the hub's prefix.
  EXPECT_EQ(skills_hub::task_failure("task failed: boom").message, "skills task failed: boom");
  // Without a description the prefix still keeps its colon and space.
  EXPECT_EQ(skills_hub::task_failure("task failed").message, "skills task failed: ");
  EXPECT_EQ(skills_hub::task_failure("task failed").code, "internal");
}

TEST_F(HubCommands, DamagedRegistryIsNeverReplaced) {
  fs::create_directories(hub);
  // JSON cut off midway, valid JSON that is not an object, an empty file, and bytes that are not
  // UTF-8.
  for (const char* torn : {R"({"repos": [{"owner": "a", "na)", "[1, 2]", "", "\xff\xfe"}) {
    write_file(hub / "registry.json", torn);
    // A mutation rewrites the whole file, so starting from the defaults here would wipe out
    // whatever could still be rescued by hand.
    EXPECT_EQ(failure("skills_hub_mutate", {{"action", "add_repo"}, {"payload", {{"repo", {{"owner", "o"}, {"name", "n"}}}}}}),
              "internal: Skills registry is unreadable: " + (hub / "registry.json").string());
    EXPECT_EQ(failure("skills_hub_mutate", {{"action", "remove_repo"}, {"payload", {{"owner", "o"}, {"name", "n"}}}}),
              "internal: Skills registry is unreadable: " + (hub / "registry.json").string());
    EXPECT_EQ(read_file(hub / "registry.json"), torn);
    // Reading is lenient where writing refuses: the same damaged file lists the defaults.
    EXPECT_EQ(query("repos").dump(), std::string(R"({"repos":)") + kDefaultsJson + "}");
  }
  // The purge of expired trash skips its write too.
  write_file(hub / "registry.json", "[");
  skills_hub::lifecycle::purge_expired_trash();
  EXPECT_EQ(read_file(hub / "registry.json"), "[");

  // A write that fails answers the code of its errno.
  fs::remove(hub / "registry.json");
  // The damaged file is gone by now, so the failure comes from the write: without write permission
  // on the folder no file can be created in it.
  ASSERT_EQ(::chmod(hub.c_str(), 0500), 0);
  // Root is not held back by the mode bits, so the check would fail there.
  if (::geteuid() != 0) {
    EXPECT_EQ(failure("skills_hub_mutate", {{"action", "add_repo"}, {"payload", {{"repo", {{"owner", "o"}, {"name", "n"}}}}}}),
              "permission: Permission denied");
  }
  ::chmod(hub.c_str(), 0700);
  fs::remove_all(hub);
  // The hub path is now a plain file. This failure keeps the system's message but answers
  // "internal", unlike the refused permission above.
  write_file(d.app_home / "skills-hub", "a file where the hub folder belongs");
  EXPECT_EQ(failure("skills_hub_mutate", {{"action", "add_repo"}, {"payload", {{"repo", {{"owner", "o"}, {"name", "n"}}}}}}),
            "internal: Not a directory");
}

TEST_F(HubCommands, ConcurrentAddsAllLand) {
  // An empty list instead of a missing file keeps the defaults out of the final count.
  write_file(hub / "registry.json", R"({"repos": [], "skills": []})");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes only its own element and nothing is
  // reallocated.
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto page = d.desk.page();
      // A failed ASSERT only leaves this lambda. The result then stays empty and the search for
      // "ok":true after the join reports it.
      ASSERT_TRUE(page->open());
      results[i] = page->call("skills_hub_mutate", {{"action", "add_repo"},
                                                    {"payload", {{"repo", {{"owner", "o"}, {"name", "r" + std::to_string(i)}}}}}})
                       .dump();
    });
  for (auto& t : threads) t.join();
  for (auto& r : results) EXPECT_NE(r.find("\"ok\":true"), std::string::npos) << r;
  auto listed = query("repos")["repos"];
  // Two adds that read the same old list would overwrite each other, and fewer than eight names
  // would remain.
  std::set<std::string> names;
  for (auto& r : listed) names.insert(r["name"].get<std::string>());
  EXPECT_EQ(names.size(), 8u) << listed.dump();
}

TEST_F(HubCommands, PurgeDropsExpiredTrashOnly) {
  write_file(hub / ".trash" / "old-copy" / "SKILL.md", "x");
  write_file(hub / ".trash" / "young-copy" / "SKILL.md", "y");
  write_file(d.root / "outside" / "keep.txt", "k");
  const auto t = now.load();
  ojson reg = ojson::parse(R"({"repos": [], "skills": []})");
  // Only a positive number in trashedAt marks trash here: without it, with 0 or with text the
  // record stays. The limit is 300,000 ms, so "old" at exactly that age expires and "young", one
  // millisecond less, does not. The path of "escape" climbs out of .trash, the hub and the app
  // home.
  reg["skills"] = ojson::array({
      ojson{{"id", "live"}},
      ojson{{"id", "zero"}, {"trashedAt", 0}},
      ojson{{"id", "text"}, {"trashedAt", "5"}},
      ojson{{"id", "old"}, {"trashedAt", t - 300'000}, {"trashedDirectory", "old-copy"}},
      ojson{{"id", "young"}, {"trashedAt", t - 299'999}, {"trashedDirectory", "young-copy"}},
      ojson{{"id", "escape"}, {"trashedAt", 1}, {"trashedDirectory", "../../../outside"}},
  });
  write_file(hub / "registry.json", reg.dump());
  skills_hub::lifecycle::purge_expired_trash();
  auto after = ojson::parse(read_file(hub / "registry.json"));
  std::vector<std::string> ids;
  for (auto& s : after["skills"]) ids.push_back(s["id"]);
  // The survivors keep their order. The "escape" record is dropped as expired, though the folder
  // it points to must remain.
  EXPECT_EQ(ids, (std::vector<std::string>{"live", "zero", "text", "young"}));
  EXPECT_FALSE(fs::exists(hub / ".trash" / "old-copy"));
  EXPECT_TRUE(fs::exists(hub / ".trash" / "young-copy"));
  EXPECT_TRUE(fs::exists(d.root / "outside" / "keep.txt"));
}

}  // namespace
