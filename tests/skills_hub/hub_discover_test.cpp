// Discovery of the skills of the registry's repositories through the real
// dispatcher against the scripted loopback fake: merged and sorted records,
// the requests in flight at once, branch fallback, the hour-long cache and
// what each kind of failure leaves behind.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skills_hub/hub_fake_desk.hpp"
#include "skills_hub/hub_test_home.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

class HubDiscovery : public skills_hub_tests::FakeHubDesk {
 protected:
  fs::path cache() const { return hub / "discover-cache.json"; }
  static json enabled_repo(const std::string& owner, const std::string& name, const std::string& branch = "main") {
    return {{"owner", owner}, {"name", name}, {"branch", branch}};
  }
  static std::string manifest(const std::string& name, const std::string& description = "") {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\nbody\n";
  }
  static ojson record(const std::string& owner, const std::string& name, const std::string& branch,
                      const std::string& directory, const std::string& path, const std::string& skill,
                      const std::string& description) {
    ojson r = ojson::object();
    r["key"] = owner + "/" + name + ":" + directory;
    r["name"] = skill;
    r["description"] = description;
    r["directory"] = directory;
    r["readmeUrl"] = "https://github.example/" + owner + "/" + name + "/blob/" + branch + "/" + path;
    r["repoOwner"] = owner;
    r["repoName"] = name;
    r["repoBranch"] = branch;
    return r;
  }
};

TEST_F(HubDiscovery, FiveRepositoriesMergedSortedAndBoundedInFlight) {
  constexpr double kLatency = 0.05;
  repo("o1", "tools", "main",
       {{"SKILL.md", manifest("Zeta", "at   the \t root")},
        {"x/Dup/SKILL.md", manifest("first of two")},
        {"x/dup/skill.md", manifest("second of two")},
        {"lib/alpha/SKILL.md", manifest("alpha")},
        {"broken/SKILL.md", manifest("never read")},
        {"notes/README.md", "not a manifest"}},
       kLatency);
  fake.reply("/raw/o1/tools/main/broken/SKILL.md", {{"status", 500}, {"body", "oops"}, {"delay", kLatency}});

  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i <= 200; ++i) {
    char dir[16];
    std::snprintf(dir, sizeof dir, "k%03d", i);
    many.push_back({std::string("s/") + dir + "/SKILL.md", manifest(std::string("m-") + dir)});
  }
  repo("o2", "many", "main", many, kLatency);
  for (const char* name : {"three", "four"}) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 8; ++i) files.push_back({"d" + std::to_string(i) + "/SKILL.md", manifest(name + std::to_string(i))});
    repo("o3", name, "main", files, kLatency);
  }
  // The registry names a branch that does not exist: "main" answers instead.
  repo("o5", "fallback", "main", {{"only/SKILL.md", manifest("Fallback")}}, kLatency);
  registry(json::array({enabled_repo("o1", "tools"), enabled_repo("o2", "many"), enabled_repo("o3", "three"),
                        enabled_repo("o3", "four"), enabled_repo("o5", "fallback", "gone")}));

  auto got = query("discover");
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got["cached"], false);
  EXPECT_EQ(got["generatedAt"], now.load());
  const auto& skills = got["skills"];
  ASSERT_EQ(skills.size(), 4u + 200u + 8u + 8u + 1u);

  // Byte order of names: capitals first, and the list fully sorted.
  for (std::size_t i = 1; i < skills.size(); ++i)
    EXPECT_LE(skills[i - 1]["name"].get<std::string>(), skills[i]["name"].get<std::string>());
  auto find = [&](const std::string& key) -> ojson {
    for (auto& s : skills)
      if (s["key"] == key) return s;
    return nullptr;
  };
  EXPECT_EQ(find("o1/tools:tools"), record("o1", "tools", "main", "tools", "SKILL.md", "Zeta", "at the root"));
  EXPECT_EQ(find("o1/tools:broken"), record("o1", "tools", "main", "broken", "broken/SKILL.md", "broken", ""));
  // Keys apart only in case: one record, the later in tree order, at the earlier's place.
  EXPECT_EQ(find("o1/tools:x/Dup"), nullptr);
  EXPECT_EQ(find("o1/tools:x/dup"), record("o1", "tools", "main", "x/dup", "x/dup/skill.md", "second of two", ""));
  EXPECT_EQ(find("o5/fallback:only"), record("o5", "fallback", "main", "only", "only/SKILL.md", "Fallback", ""));
  EXPECT_EQ(find("o2/many:s/k199")["name"], "m-k199");
  EXPECT_EQ(find("o2/many:s/k200"), nullptr);
  EXPECT_EQ(count_of("/raw/o2/many/main/s/k200/SKILL.md"), 0u);
  std::size_t zeta = 0, alpha = 0;
  for (std::size_t i = 0; i < skills.size(); ++i) {
    if (skills[i]["name"] == "Zeta") zeta = i;
    if (skills[i]["name"] == "alpha") alpha = i;
  }
  EXPECT_LT(zeta, alpha);

  EXPECT_EQ(count_of(tree_target("o5", "fallback", "gone")), 1u);
  EXPECT_LE(peak("tree"), 4);
  EXPECT_LE(peak("raw"), 16);
  // And the fan-out is real: several repositories were read side by side.
  EXPECT_GE(peak("tree"), 2);
  EXPECT_GE(peak("raw"), 8);

  const auto stored = ojson::parse(read_file(cache()));
  EXPECT_EQ(skills_hub_tests::key_order(stored), (std::vector<std::string>{"fingerprint", "generatedAt", "skills"}));
  EXPECT_EQ(stored["fingerprint"], "o1/tools@main|o2/many@main|o3/four@main|o3/three@main|o5/fallback@gone");
  EXPECT_EQ(stored["skills"], skills);
  EXPECT_EQ(read_file(cache()), stored.dump(2) + "\n");
}

TEST_F(HubDiscovery, TheCacheAndWhatInvalidatesIt) {
  repo("o", "r", "main", {{"a/SKILL.md", manifest("A")}});
  repo("o", "r", "dev", {{"b/SKILL.md", manifest("B")}});
  registry(json::array({enabled_repo("o", "r"), json{{"owner", "off"}, {"name", "x"}, {"enabled", false}},
                        // Names that could change the request's address take no part.
                        enabled_repo("..", "x"), enabled_repo("o", "r2", "a/../b")}));
  const auto first = query("discover");
  ASSERT_EQ(first["skills"].size(), 1u) << first;
  EXPECT_EQ(first["skills"][0]["name"], "A");
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{tree_target("o", "r", "main"), "/raw/o/r/main/a/SKILL.md"}));
  EXPECT_EQ(ojson::parse(read_file(cache()))["fingerprint"], "o/r@main");

  const std::int64_t made = now.load();
  now += 1000;
  fake.clear_log();
  for (const json& params : {json::object(), json{{"force", true}}, json{{"force", 1}}, json{{"force", "true"}}}) {
    const auto again = query("discover", params);
    EXPECT_EQ(again["cached"], true) << params;
    EXPECT_EQ(again["generatedAt"], made);
    EXPECT_EQ(again["skills"], first["skills"]);
  }
  EXPECT_TRUE(fake.targets().empty());

  // The hour's bound: exactly one hour old is still served, a millisecond more is not.
  now = made + 3'600'000;
  EXPECT_EQ(query("discover")["cached"], true);
  now = made + 3'600'001;
  EXPECT_EQ(query("discover")["cached"], false);
  EXPECT_EQ(ojson::parse(read_file(cache()))["generatedAt"], made + 3'600'001);

  fake.clear_log();
  const auto forced = query("discover", {{"force", "1"}});
  EXPECT_EQ(forced["cached"], false);
  EXPECT_EQ(fake.targets().size(), 2u);

  // Another branch in the registry: another fingerprint, a fresh scan.
  registry(json::array({enabled_repo("o", "r", "dev")}));
  const auto moved = query("discover");
  EXPECT_EQ(moved["cached"], false);
  EXPECT_EQ(moved["skills"][0]["name"], "B");
  EXPECT_EQ(ojson::parse(read_file(cache()))["fingerprint"], "o/r@dev");

  // Nothing enabled: an empty list, no cache read or written, nothing asked.
  fs::remove(cache());
  fake.clear_log();
  registry(json::array({json{{"owner", "o"}, {"name", "r"}, {"enabled", false}}}));
  EXPECT_EQ(query("discover").dump(), R"({"skills":[],"cached":false,"generatedAt":)" + std::to_string(now.load()) + "}");
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_TRUE(fake.targets().empty());
}

TEST_F(HubDiscovery, WhatFailuresAnswerAndLeaveBehind) {
  repo("good", "r", "main", {{"a/SKILL.md", manifest("A")}});
  // Rate-limited on every branch.
  for (const char* b : {"main", "master"})
    fake.reply(tree_target("limited", "r", b), {{"status", 429}, {"body", "{}"}});
  // Rate-limited at a manifest: the whole repository contributes nothing.
  repo("rawlimited", "r", "main", {{"a/SKILL.md", manifest("never")}, {"b/SKILL.md", manifest("never")}});
  fake.reply("/raw/rawlimited/r/main/b/SKILL.md", {{"status", 403}, {"body", ""}});

  registry(json::array({enabled_repo("limited", "r"), enabled_repo("good", "r"), enabled_repo("rawlimited", "r")}));
  auto mixed = query("discover");
  ASSERT_EQ(mixed["skills"].size(), 1u) << mixed;
  EXPECT_EQ(mixed["skills"][0]["repoOwner"], "good");
  EXPECT_EQ(ojson::parse(read_file(cache()))["skills"], mixed["skills"]);

  // All rate-limited: the first in repository order, the cache untouched.
  const std::string kept = R"({"fingerprint": "other", "generatedAt": 1, "skills": []})";
  write_file(cache(), kept);
  registry(json::array({enabled_repo("rawlimited", "r"), enabled_repo("limited", "r")}));
  EXPECT_EQ(refusal("discover", json::object()),
            "rate_limited: GitHub rate-limited this request (HTTP 403). Try again later.");
  EXPECT_EQ(read_file(cache()), kept);

  // No repository could be read at all: the first failure in repository
  // order, and no empty list kept to hide the skills for an hour.
  fs::remove(cache());
  for (const char* b : {"main", "master"}) fake.reply(tree_target("broken", "r", b), {{"status", 500}, {"body", "{}"}});
  registry(json::array({enabled_repo("missing", "r"), enabled_repo("broken", "r")}));
  EXPECT_EQ(refusal("discover", json::object()), "http: HTTP 404");
  registry(json::array({enabled_repo("broken", "r"), enabled_repo("missing", "r")}));
  EXPECT_EQ(refusal("discover", json::object()), "http: HTTP 500");
  EXPECT_FALSE(fs::exists(cache()));
  // A rate limit among them decides.
  registry(json::array({enabled_repo("broken", "r"), enabled_repo("limited", "r")}));
  EXPECT_EQ(refusal("discover", json::object()),
            "rate_limited: GitHub rate-limited this request (HTTP 429). Try again later.");
  EXPECT_FALSE(fs::exists(cache()));

  // Nobody listening at all.
  skills_hub::services().github_api_base = "http://127.0.0.1:1";
  const std::string refused = refusal("discover", json::object());
  EXPECT_TRUE(refused.starts_with("network: request failed: ")) << refused;
  EXPECT_FALSE(fs::exists(cache()));

  // A repository read with no skills in it is a success, and is kept.
  skills_hub::services().github_api_base = fake.base_url();
  repo("empty", "r", "main", {{"README.md", "no skills"}});
  registry(json::array({enabled_repo("empty", "r"), enabled_repo("missing", "r")}));
  EXPECT_EQ(query("discover")["skills"], ojson::array());
  EXPECT_EQ(ojson::parse(read_file(cache()))["skills"], ojson::array());
}

}  // namespace
