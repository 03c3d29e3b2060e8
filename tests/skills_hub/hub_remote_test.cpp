// The hub's other network modes through the real dispatcher against the
// scripted loopback fake: search pages, one remote skill's manifest, the
// popular list with its merge and six-hour cache, and the update check with
// its signatures and fingerprint. Then the fan-out helper on its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skills_hub/hub_fake_desk.hpp"
#include "skills_hub/hub_test_home.hpp"
#include "skills_hub/remote.hpp"
#include "skills_hub/workers.hpp"
#include "support/temp_home.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

using HubRemote = skills_hub_tests::FakeHubDesk;

TEST_F(HubRemote, SearchPagesThroughTheDispatcher) {
  EXPECT_EQ(query("search", {{"q", "  a  "}}).dump(), R"({"query":"a","totalCount":0,"skills":[]})");
  EXPECT_TRUE(fake.targets().empty());

  fake.reply("/svc/api/search",
             {{"body", json{{"count", 7}, {"skills", {{{"id", "k"}, {"name", "N"}, {"source", "o/r"}, {"installs", 3}}}}}.dump()}});
  const auto hit = query("search", {{"q", "\xF0\x9F\x98\x80"}});
  EXPECT_EQ(hit["query"], "\xF0\x9F\x98\x80");
  EXPECT_EQ(hit["totalCount"], 7);
  EXPECT_EQ(hit["skills"][0]["key"], "k");
  EXPECT_EQ(hit["skills"][0]["readmeUrl"], "https://github.example/o/r");
  EXPECT_EQ(fake.targets().back(), "/svc/api/search?q=%F0%9F%98%80&limit=20&offset=0");
  query("search", {{"q", "pdf tools"}, {"limit", 500}, {"offset", -4}});
  EXPECT_EQ(fake.targets().back(), "/svc/api/search?q=pdf+tools&limit=50&offset=0");
  query("search", {{"q", "pdf"}, {"limit", "7"}, {"offset", 2.9}});
  EXPECT_EQ(fake.targets().back(), "/svc/api/search?q=pdf&limit=7&offset=2");
}

TEST_F(HubRemote, RemoteSkillContentFindsReadsAndCuts) {
  auto content = [&](const json& params) { return query("remote_skill_content", params); };
  const std::string md = "---\nname: Grouped\ndescription: one \t  two\n---\nhello\n";
  repo("o", "r", "main",
       {{"skills/group-folder/SKILL.md", md}, {"other/folder/SKILL.md", "---\ndescription: plain\n---\n"}});
  auto got = content({{"owner", " o "}, {"name", "r "}, {"directory", " group:folder "}});
  EXPECT_EQ(skills_hub_tests::key_order(got),
            (std::vector<std::string>{"name", "description", "directory", "path", "url", "repoUrl", "markdown",
                                      "truncated", "branch"}));
  EXPECT_EQ(got["name"], "Grouped");
  EXPECT_EQ(got["description"], "one two");
  EXPECT_EQ(got["directory"], "skills/group-folder");
  EXPECT_EQ(got["path"], "skills/group-folder/SKILL.md");
  EXPECT_EQ(got["url"], "https://github.example/o/r/blob/main/skills/group-folder/SKILL.md");
  EXPECT_EQ(got["repoUrl"], "https://github.example/o/r");
  EXPECT_EQ(got["markdown"], md);
  EXPECT_EQ(got["truncated"], false);
  EXPECT_EQ(got["branch"], "main");

  // Without a group-folder, the folder of the bare name; no front-matter name:
  // the normalised directory, its letter case kept.
  repo("o", "r", "main", {{"other/folder/SKILL.md", "---\ndescription: plain\n---\n"}, {"x/SKILL.md", "x"}});
  got = content({{"owner", "o"}, {"name", "r"}, {"directory", "Group:Folder"}});
  EXPECT_EQ(got["path"], "other/folder/SKILL.md");
  EXPECT_EQ(got["name"], "Group-Folder");
  EXPECT_EQ(got["description"], "plain");

  // A lone root manifest answers any directory; two that do not match answer none.
  repo("o", "root", "main", {{"SKILL.md", "no front matter"}, {"README.md", "x"}});
  got = content({{"owner", "o"}, {"name", "root"}, {"directory", "anything"}});
  EXPECT_EQ(got["directory"], "");
  EXPECT_EQ(got["path"], "SKILL.md");
  EXPECT_EQ(got["name"], "anything");
  repo("o", "two", "main", {{"SKILL.md", "a"}, {"b/SKILL.md", "b"}});
  EXPECT_EQ(refusal("remote_skill_content", {{"owner", "o"}, {"name", "two"}, {"directory", "nope"}}),
            R"(not_found: No SKILL.md for "nope" in o/two)");

  // An empty branch: main, then master; the answer names the one that answered.
  repo("o", "old", "master", {{"s/SKILL.md", "---\nname: Old\n---\n"}});
  fake.clear_log();
  got = content({{"owner", "o"}, {"name", "old"}, {"branch", ""}, {"directory", "s"}});
  EXPECT_EQ(got["branch"], "master");
  EXPECT_EQ(got["url"], "https://github.example/o/old/blob/master/s/SKILL.md");
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{tree_target("o", "old", "main"), tree_target("o", "old", "master"),
                                                      "/raw/o/old/master/s/SKILL.md"}));

  // 600,000 bytes with a two-byte character across the cut: 524,288 bytes
  // kept, the cut character replaced.
  std::string big = "---\nname: Big\n---\n";
  while (big.size() < 524'287) big += 'a';
  while (big.size() < 600'000) big += "\xC3\xA9";
  repo("o", "big", "main", {{"big/SKILL.md", big}});
  got = content({{"owner", "o"}, {"name", "big"}, {"directory", "big"}});
  const std::string markdown = got["markdown"];
  EXPECT_EQ(got["truncated"], true);
  EXPECT_EQ(got["name"], "Big");
  EXPECT_EQ(markdown, big.substr(0, 524'287) + "\xEF\xBF\xBD");
}

TEST_F(HubRemote, RemoteSkillContentRefusesBeforeAnyRequest) {
  const std::string bad_names = "invalid_input: Repository owner and name may only contain letters, digits, '.', '_', or '-'";
  const std::string bad_branch = "invalid_input: Repository branch contains unsupported characters";
  const std::pair<json, std::string> cases[] = {
      {{{"owner", "  "}, {"name", "r"}, {"directory", "d"}}, "invalid_input: Missing skill or repository information"},
      {{{"owner", "o"}, {"name", "r"}, {"directory", " : "}}, "<ok-missing>"},
      {{{"owner", "o"}, {"name", "r"}}, "invalid_input: Missing skill or repository information"},
      {{{"owner", "o/../x"}, {"name", "r"}, {"directory", "d"}}, bad_names},
      {{{"owner", "o"}, {"name", "r?x=1"}, {"directory", "d"}}, bad_names},
      {{{"owner", "o"}, {"name", "r"}, {"branch", "a/../../x"}, {"directory", "d"}}, bad_branch},
      {{{"owner", "o"}, {"name", "r"}, {"branch", "   "}, {"directory", "d"}}, bad_branch},
  };
  for (auto& [params, want] : cases) {
    const std::string got = refusal("remote_skill_content", params);
    // ":" alone normalises to "-", which is a directory; the repository is
    // simply not there.
    if (want == "<ok-missing>")
      EXPECT_EQ(got, "http: HTTP 404") << params;
    else
      EXPECT_EQ(got, want) << params;
  }
  for (auto& t : fake.targets()) EXPECT_EQ(t.find("/repos/o/r/"), 0u) << t;
  EXPECT_EQ(fake.targets().size(), 2u);  // main and master of the one accepted case
}

class HubPopular : public skills_hub_tests::FakeHubDesk {
 protected:
  static std::string search_target(std::string_view term) {
    return "/svc/api/search?q=" + std::string(term) + "&limit=30&offset=0";
  }
  // Thirty hits of one term, keyed "{term}-{i}", with decreasing installs.
  void answer_all(double delay = 0) {
    for (std::size_t t = 0; t < skills_hub::updates_popular::kPopularTerms.size(); ++t) {
      const std::string term(skills_hub::updates_popular::kPopularTerms[t]);
      json hits = json::array();
      for (int i = 0; i < 30; ++i)
        hits.push_back({{"id", term + "-" + std::to_string(i)}, {"name", term}, {"source", "o/r"},
                        {"installs", 1000 - int(t) - 12 * i}});
      fake.reply(search_target(term), {{"body", json{{"skills", hits}}.dump()}, {"delay", delay}});
    }
  }
  fs::path cache() const { return hub / "popular-cache.json"; }
};

TEST_F(HubPopular, TwelveTermsAtMostFourAtOnceAndTheLimits) {
  // Long enough that the fifth search cannot start before the fourth has arrived.
  answer_all(0.2);
  const auto got = query("popular", {{"limit", 10}});
  EXPECT_EQ(got["cached"], false);
  EXPECT_EQ(got["generatedAt"], now.load());
  ASSERT_EQ(got["skills"].size(), 10u);
  auto targets = fake.targets();
  ASSERT_EQ(targets.size(), 12u);
  // The first four start together; the fifth waits for a free permit.
  std::vector<std::string> first_four(targets.begin(), targets.begin() + 4);
  std::sort(first_four.begin(), first_four.end());
  std::vector<std::string> want;
  for (auto t : {"agent", "code", "test", "review"}) want.push_back(search_target(t));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(first_four, want);
  for (auto term : skills_hub::updates_popular::kPopularTerms) EXPECT_EQ(count_of(search_target(term)), 1u) << term;
  EXPECT_LE(peak("other"), 4);
  EXPECT_GE(peak("other"), 2);

  // Sorted by installs: every term's first hit, in term order, then the seconds.
  EXPECT_EQ(got["skills"][0]["key"], "agent-0");
  EXPECT_EQ(got["skills"][1]["key"], "code-0");
  EXPECT_EQ(got["skills"][9]["key"], "python-0");
  const auto stored = ojson::parse(read_file(cache()));
  EXPECT_EQ(skills_hub_tests::key_order(stored), (std::vector<std::string>{"generatedAt", "skills"}));
  ASSERT_EQ(stored["skills"].size(), 200u);
  EXPECT_EQ(read_file(cache()), stored.dump(2) + "\n");

  // The cache of a call with limit 10 serves any later limit.
  fake.clear_log();
  const std::pair<json, std::size_t> limits[] = {
      {json::object(), 60}, {{{"limit", 500}}, 200}, {{{"limit", 0.5}}, 1}, {{{"limit", -3}}, 1},
      {{{"limit", "7"}}, 7}, {{{"limit", 0}}, 60}, {{{"limit", "x"}}, 60}};
  for (auto& [params, size] : limits) {
    const auto again = query("popular", params);
    EXPECT_EQ(again["cached"], true) << params;
    EXPECT_EQ(again["skills"].size(), size) << params;
    EXPECT_EQ(again["generatedAt"], got["generatedAt"]);
  }
  EXPECT_TRUE(fake.targets().empty());

  // Six hours less a millisecond is fresh; exactly six hours is stale.
  now += 21'599'999;
  EXPECT_EQ(query("popular")["cached"], true);
  now += 1;
  answer_all();
  const auto fresh = query("popular");
  EXPECT_EQ(fresh["cached"], false);
  EXPECT_EQ(fresh["skills"].size(), 60u);
  EXPECT_EQ(fake.targets().size(), 12u);
}

TEST_F(HubPopular, MergeAcrossTermsAndAFailingTerm) {
  answer_all();
  auto hit = [](const std::string& id, const std::string& skill_id, double installs, const std::string& name) {
    return json{{"id", id}, {"skillId", skill_id}, {"name", name}, {"source", "o/r"}, {"installs", installs}};
  };
  // "agent" lists them first; later terms bring the same keys in other case.
  // Installs that are no number count as none, so any later count replaces them.
  json nan_hit = hit("Nan", "", 0, "nan-first");
  nan_hit["installs"] = "lots";
  // "agent" lists them first; a later term brings the same keys in other case.
  fake.reply(search_target("agent"),
             {{"body", json{{"skills", {hit("Same", "", 10, "first"), hit("Tie", "", 20, "tie-first"),
                                        hit("", "Dir", 5, "no-key-first"), nan_hit}}}
                           .dump()}});
  fake.reply(search_target("code"),
             {{"body", json{{"skills", {hit("SAME", "", 50, "more"), hit("tie", "", 20, "tie-second"),
                                        hit("O/R:dir", "", 7, "keyed-later"), hit("nan", "", 99, "nan-second")}}}
                           .dump()}});
  for (auto term : {"test", "review", "git", "web", "design", "data", "docs", "python", "api", "deploy"})
    fake.reply(search_target(term), {{"body", R"({"skills": []})"}});

  const auto got = query("popular", {{"limit", 200}});
  std::vector<std::string> names;
  for (auto& s : got["skills"]) names.push_back(s["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"nan-second", "more", "tie-first", "keyed-later"}));
  EXPECT_EQ(got["skills"][1]["installs"], 50);

  // One term failing fails the call, and nothing is cached.
  fs::remove(cache());
  answer_all();
  fake.reply(search_target("python"), {{"status", 500}, {"body", "{}"}});
  EXPECT_EQ(refusal("popular", json::object()), "http: HTTP 500");
  EXPECT_FALSE(fs::exists(cache()));
  fake.reply(search_target("docs"), {{"status", 429}, {"body", "{}"}});
  EXPECT_EQ(refusal("popular", {{"force", "1"}}),
            "rate_limited: GitHub rate-limited this request (HTTP 429). Try again later.");
  EXPECT_FALSE(fs::exists(cache()));
}

class HubUpdates : public skills_hub_tests::FakeHubDesk {
 protected:
  fs::path cache() const { return hub / "updates-cache.json"; }
  // The signature of these "{path}:{sha}" lines, as installation stores it.
  static std::string signature(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
    return util::sha256_hex(joined);
  }
  static json skill(const std::string& id, const std::string& owner, const std::string& name,
                    const std::string& branch, const std::string& folder, const std::string& sig) {
    return {{"id", id},         {"directory", id},       {"sourceDirectory", folder}, {"repoOwner", owner},
            {"repoName", name}, {"repoBranch", branch}, {"sourceSignature", sig}};
  }
};

TEST_F(HubUpdates, SignaturesPerFolderOneTreePerRepository) {
  repo("o", "r", "main",
       {{"skills/same/SKILL.md", ""}, {"skills/same/ref.md", ""}, {"skills/changed/SKILL.md", ""},
        {"skills/changed/new.txt", ""}, {"elsewhere/moved.txt", ""}, {"SKILL.md", ""}});
  const std::string same = signature({"skills/same/SKILL.md:sha-skills/same/SKILL.md", "skills/same/ref.md:sha-skills/same/ref.md"});
  json skills = json::array({
      skill("same", "o", "r", "main", "skills/same", same),
      skill("changed", "O", "R", "MAIN", "skills/changed", signature({"skills/changed/SKILL.md:sha-skills/changed/SKILL.md"})),
      skill("gone", "o", "r", "", "skills/gone", "abc"),
      skill("root", "o", "r", "main", "", "abc"),
      // The folder comes from the directory when no source folder was kept.
      skill("bydir", "o", "r", "main", "", same),
      // Not candidates: no signature, trashed, or no repository.
      skill("unsigned", "o", "r", "main", "skills/same", ""),
      skill("local", "", "r", "main", "skills/same", "abc"),
      // Names that could change the request's address are never asked about.
      skill("odd", "o", "../r", "main", "skills/same", "abc"),
  });
  skills[4]["directory"] = "skills/same";
  skills[3]["directory"] = "";
  json trashed = skill("trashed", "o", "r", "main", "skills/same", "abc");
  trashed["trashedAt"] = now.load();
  skills.push_back(trashed);
  registry(json::array(), skills);

  const auto got = query("updates");
  EXPECT_EQ(got.dump(), R"({"updates":{"same":false,"changed":true,"bydir":false},"checkedAt":)" +
                            std::to_string(now.load()) + R"(,"cached":false})");
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{tree_target("o", "r", "main")}));
  const auto stored = ojson::parse(read_file(cache()));
  EXPECT_EQ(skills_hub_tests::key_order(stored), (std::vector<std::string>{"fingerprint", "checkedAt", "updates"}));
  EXPECT_EQ(stored["fingerprint"], "bydir@" + same + "|changed@" + skills[1]["sourceSignature"].get<std::string>() +
                                       "|gone@abc|odd@abc|root@abc|same@" + same);
  EXPECT_EQ(stored["updates"], got["updates"]);

  // Within the hour and for the same candidates: the stored answer.
  now += 3'599'999;
  fake.clear_log();
  const auto again = query("updates");
  EXPECT_EQ(again["cached"], true);
  EXPECT_EQ(again["checkedAt"], got["checkedAt"]);
  EXPECT_EQ(again["updates"], got["updates"]);
  EXPECT_TRUE(fake.targets().empty());

  // Trashing a skill changes the fingerprint: checked afresh.
  skills[1]["trashedAt"] = now.load();
  registry(json::array(), skills);
  const auto after = query("updates");
  EXPECT_EQ(after["cached"], false);
  EXPECT_EQ(after["updates"].dump(), R"({"same":false,"bydir":false})");
  EXPECT_EQ(fake.targets().size(), 1u);

  // A repository that cannot be read fails the check and keeps the old cache.
  const std::string kept = read_file(cache());
  skills.push_back(skill("missing", "nobody", "r", "main", "x", "abc"));
  registry(json::array(), skills);
  EXPECT_EQ(refusal("updates", json::object()), "http: HTTP 404");
  EXPECT_EQ(read_file(cache()), kept);
}

TEST_F(HubUpdates, NoCandidatesAnswerAnEmptyObjectCached) {
  registry(json::array(), json::array({skill("local", "", "", "", "x", "abc")}));
  const auto got = query("updates");
  EXPECT_EQ(got.dump(), R"({"updates":{},"checkedAt":)" + std::to_string(now.load()) + R"(,"cached":false})");
  EXPECT_EQ(ojson::parse(read_file(cache())).dump(),
            R"({"fingerprint":"","checkedAt":)" + std::to_string(now.load()) + R"(,"updates":{}})");
  EXPECT_EQ(query("updates")["cached"], true);
  EXPECT_EQ(query("updates", {{"force", "1"}})["cached"], false);
  EXPECT_TRUE(fake.targets().empty());
}

TEST(HubWorkers, OutcomesByIndexBoundedAndAThrowingTask) {
  std::atomic<int> running{0}, most{0};
  auto outcomes = skills_hub::workers::run_bounded<int>(9, 3, [&](std::size_t i) -> skills_hub::Result<int> {
    const int now_running = ++running;
    for (int seen = most.load(); now_running > seen && !most.compare_exchange_weak(seen, now_running);) {
    }
    // Later tasks finish first, so the order comes from the indices alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 - 4 * int(i)));
    --running;
    if (i == 4) throw std::runtime_error("boom");
    if (i == 6) return skills_hub::fail(skills_hub::HubFailure::coded("http", "HTTP 500"));
    return int(i) * 10;
  });
  ASSERT_EQ(outcomes.size(), 9u);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (i == 4) {
      ASSERT_FALSE(outcomes[i]);
      EXPECT_EQ(skills_hub::error_code(outcomes[i].error()).code, "internal");
      EXPECT_EQ(skills_hub::error_code(outcomes[i].error()).message, "concurrent worker failed");
    } else if (i == 6) {
      ASSERT_FALSE(outcomes[i]);
      EXPECT_EQ(outcomes[i].error().error.message, "HTTP 500");
    } else {
      ASSERT_TRUE(outcomes[i]);
      EXPECT_EQ(*outcomes[i], int(i) * 10);
    }
  }
  EXPECT_EQ(most.load(), 3);
  EXPECT_TRUE(skills_hub::workers::run_bounded<int>(0, 2, [](std::size_t) { return skills_hub::Result<int>(1); }).empty());
}

}  // namespace
