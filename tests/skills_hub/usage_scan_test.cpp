// The skill usage mode through the loopback bridge and the real dispatcher:
// fixture transcripts under a temporary CLAUDE_CONFIG_DIR, the cache file as
// written, the join with the installed view, and one transcript that the
// pinned Claude Code CLI wrote itself.
#include <algorithm>
#include <atomic>
#include <limits>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/usage.hpp"
#include "support/fake_model_api.hpp"
#include "support/peers.hpp"
#include "support/workspace_desk.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::write_file;

// One transcript line: an assistant message calling the Skill tool once per
// (id, skill) pair. An empty id leaves the call without one.
std::string skill_line(const std::vector<std::pair<std::string, json>>& calls, const json& usage,
                       const std::optional<std::string>& timestamp = std::nullopt) {
  // A text block comes before the calls, so the tool uses have to be picked out from among other
  // content.
  json content = json::array({{{"type", "text"}, {"text", "Using skills."}}});
  for (const auto& [id, skill] : calls) {
    json use = {{"type", "tool_use"}, {"name", "Skill"}, {"input", {{"skill", skill}}}};
    if (!id.empty()) use["id"] = id;
    content.push_back(use);
  }
  // The usage belongs to the whole message and not to one call. That is why several skills in one
  // line have to share it.
  json line = {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", content}, {"usage", usage}}}};
  if (timestamp) line["timestamp"] = *timestamp;
  return line.dump() + "\n";
}

// Drops the last character without looking at it, so the text must not be empty. The callers pass
// the result of skill_line, which always ends in a line feed.
std::string without_newline(std::string line) {
  line.pop_back();
  return line;
}

// Drives the usage query through a WorkspaceDesk with a clock the tests set themselves. A test
// first writes transcripts with claude_home, then asks with usage and reads the JSON answer.
class UsageScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // An inherited value could put the hub somewhere else than the hub path below, where the tests
    // write the registry and read the cache.
    platform::env::unset("PALLIX_SKILLS_HUB_HOME");
    // The function holds a pointer to this fixture. TearDown has to put the default services back
    // before the fixture is destroyed, or a later call would read a dead object.
    skills_hub::services().now_ms = [this] { return now.load(); };
  }
  void TearDown() override {
    platform::env::reset("PALLIX_SKILLS_HUB_HOME");
    platform::env::reset("CLAUDE_CONFIG_DIR");
    skills_hub::services() = skills_hub::default_services();
  }
  // A fresh Claude home holding these transcripts (paths below `projects`).
  fs::path claude_home(const std::map<std::string, std::string>& files) {
    // Every call gets a new folder, claude-1, claude-2 and so on, so transcripts of an earlier
    // case cannot add to the counts of the next.
    const fs::path dir = d.root / ("claude-" + std::to_string(++homes));
    fs::create_directories(dir / "projects");
    for (const auto& [name, text] : files) write_file(dir / "projects" / name, text);
    platform::env::set("CLAUDE_CONFIG_DIR", dir.string());
    return dir;
  }
  // Forces a new scan unless told otherwise. Tests about the cache pass an empty object instead,
  // which lets a stored answer be used.
  ojson usage(const json& params = {{"force", "1"}}) {
    return d.payload("skills_hub_query", {{"mode", "skill_usage"}, {"params", params}});
  }
  // skill -> [invocations, input, output] of an answer.
  static std::map<std::string, std::vector<std::int64_t>> counts(const ojson& answer) {
    std::map<std::string, std::vector<std::int64_t>> out;
    // Keeps only three numbers of each entry. The cache counts and the total are checked
    // separately from the full answer.
    for (const auto& e : answer["skills"])
      out[e["skill"].get<std::string>()] = {e["invocations"].get<std::int64_t>(),
                                            e["tokens"]["input_tokens"].get<std::int64_t>(),
                                            e["tokens"]["output_tokens"].get<std::int64_t>()};
    return out;
  }
  // Replaces the whole registry, so each call states the complete set of installed skills.
  void write_registry(const json& skills) {
    write_file(hub / "registry.json", json{{"repos", json::array()}, {"skills", skills}}.dump(2) + "\n");
  }

  // Comes first among the members because hub is built from its app_home, and members are
  // initialised in the order they are declared.
  testing_support::WorkspaceDesk d{"hub-usage"};
  const fs::path hub = d.app_home / "skills-hub";
  // Stands still unless a test moves it, so generatedAt can be compared exactly and the age of the
  // cache is known to the millisecond.
  std::atomic<std::int64_t> now{1'700'000'000'000};
  int homes = 0;
};

TEST_F(UsageScan, CountsCallsAndSharesTheirTokens) {
  using Counts = std::map<std::string, std::vector<std::int64_t>>;
  // One line's usage, which its distinct skills share. With pdf and docx in a line each gets 100 /
  // 2 = 50 input and 50 / 2 = 25 output. With pdf twice there is one skill, so it keeps all 100
  // and 50 while its calls count as 2.
  const json u100 = {{"input_tokens", 100}, {"output_tokens", 50}};
  // The rounding case splits 101 over two skills: 50.5 each, reported as 51 each, so the sum may
  // exceed what the line said. Among odd counts, -5 and "x" become 0, 12.7 loses its fraction and
  // the text " 7 " is read as 7. The call is still counted in each of these cases.
  const struct {
    const char* what;
    // Paths are relative to projects. The repeated id sits in two folders, p and q, so ids must be
    // remembered across the whole scan and not per file.
    std::map<std::string, std::string> files;
    // The whole map is compared, so a skill that should not be there fails the case too. In the
    // mixed-lines case that covers "spaced", with a blank after the colon of its name key, and
    // "flat", whose content is an object and not an array.
    Counts want;
  } cases[] = {
      {"two skills in one line share its tokens",
       {{"p/a.jsonl", skill_line({{"t1", "pdf"}, {"t2", "docx"}}, u100)}},
       {{"pdf", {1, 50, 25}}, {"docx", {1, 50, 25}}}},
      {"one skill twice in a line gets the whole counts",
       {{"p/a.jsonl", skill_line({{"t1", "pdf"}, {"t2", "pdf"}}, u100)}},
       {{"pdf", {2, 100, 50}}}},
      {"an id seen in another transcript counts once",
       {{"p/a.jsonl", skill_line({{"same", "pdf"}}, u100)}, {"q/b.jsonl", skill_line({{"same", "pdf"}}, u100)}},
       {{"pdf", {1, 100, 50}}}},
      {"calls without ids all count",
       {{"p/a.jsonl", skill_line({{"", "pdf"}}, u100) + skill_line({{"", "pdf"}}, u100)}},
       {{"pdf", {2, 200, 100}}}},
      {"half a token rounds away from zero",
       {{"p/a.jsonl", skill_line({{"t1", "pdf"}, {"t2", "docx"}}, {{"input_tokens", 101}})}},
       {{"pdf", {1, 51, 0}}, {"docx", {1, 51, 0}}}},
      {"a blank skill is not counted and its id not kept",
       {{"p/a.jsonl", skill_line({{"t1", "  "}}, u100) + skill_line({{"t1", " pdf "}}, u100)}},
       {{"pdf", {1, 100, 50}}}},
      {"only lower-case .jsonl files, at any depth",
       {{"p/a.JSONL", skill_line({{"t1", "upper"}}, u100)},
        {"p/deep/er/b.jsonl", skill_line({{"t2", "nested"}}, u100)},
        {"p/c.jsonl.bak", skill_line({{"t3", "other"}}, u100)}},
       {{"nested", {1, 100, 50}}}},
      {"counts that are negative, not numbers or fractions",
       {{"p/a.jsonl", skill_line({{"t1", "neg"}}, {{"input_tokens", -5}}) +
                          skill_line({{"t2", "text"}}, {{"input_tokens", "x"}}) +
                          skill_line({{"t3", "frac"}}, {{"input_tokens", 12.7}}) +
                          skill_line({{"t4", "numtext"}}, {{"input_tokens", " 7 "}})}},
       {{"neg", {1, 0, 0}}, {"text", {1, 0, 0}}, {"frac", {1, 12, 0}}, {"numtext", {1, 7, 0}}}},
      {"lines that are broken, spaced, CRLF-ended, not tool uses, or last without a line feed",
       {{"p/a.jsonl", "{\"name\":\"Skill\" broken\n" +
                          std::string(R"({"message":{"content":[{"type":"tool_use","name": "Skill","input":{"skill":"spaced"}}]}})") +
                          "\n" + R"({"message":{"content":[{"type":"text","name":"Skill","input":{"skill":"text"}}]}})" +
                          "\n" + R"({"message":{"content":{"type":"tool_use","name":"Skill","input":{"skill":"flat"}}}})" +
                          "\n" + without_newline(skill_line({{"t1", "crlf"}}, u100)) + "\r\n" +
                          without_newline(skill_line({{"t2", "last"}}, u100))}},
       {{"crlf", {1, 100, 50}}, {"last", {1, 100, 50}}}},
  };
  for (const auto& c : cases) {
    claude_home(c.files);
    auto answer = usage();
    // The case's description and the full answer go into the failure message, as all cases share
    // this one check.
    EXPECT_EQ(counts(answer), c.want) << c.what << "\n" << answer.dump();
    for (const auto& e : answer["skills"]) {
      const auto& t = e["tokens"];
      // Stays 0 in every case and is left out of the sum below.
      EXPECT_EQ(t["reasoning_output_tokens"], 0) << c.what;
      // The total is checked against the reported whole numbers, after rounding. For the 101 case
      // that is 51 for each skill, not 50.5.
      EXPECT_EQ(t["total_tokens"].get<std::int64_t>(),
                t["input_tokens"].get<std::int64_t>() + t["output_tokens"].get<std::int64_t>() +
                    t["cached_input_tokens"].get<std::int64_t>() + t["cache_creation_input_tokens"].get<std::int64_t>())
          << c.what;
    }
  }
}

TEST_F(UsageScan, OrdersByInvocationsAndKeepsTheLatestTimestamp) {
  // Has no output_tokens, which must read as 0. Each call is worth 10 + 4 + 6 = 20 tokens, so
  // gamma's four calls give 40, 16 and 24 and a total of 80.
  const json u = {{"input_tokens", 10}, {"cache_read_input_tokens", 4}, {"cache_creation_input_tokens", 6}};
  std::string text;
  for (int i = 0; i < 3; ++i) text += skill_line({{"a" + std::to_string(i), "alpha"}}, u);
  // The latest time is on the middle line: 1 January, 1 February, 3 January. Keeping the first or
  // the last one seen would give a wrong answer.
  for (int i = 0; i < 3; ++i)
    text += skill_line({{"b" + std::to_string(i), "beta"}}, u, i == 1 ? "2025-02-01T00:00:00Z" : "2025-01-0" + std::to_string(i + 1) + "T00:00:00Z");
  // Written last but called most often, so gamma can only lead the answer if it is sorted by
  // count.
  for (int i = 0; i < 4; ++i) text += skill_line({{"c" + std::to_string(i), "gamma"}}, u);
  claude_home({{"p/s.jsonl", text}});
  auto answer = usage();
  ASSERT_EQ(answer["skills"].size(), 3u) << answer.dump();
  // Compared as text to fix the order of the keys and the explicit nulls of a skill that is not
  // installed and has no timestamp.
  EXPECT_EQ(answer["skills"][0].dump(),
            R"({"skill":"gamma","invocations":4,"lastUsedAt":null,"tokens":{"input_tokens":40,"output_tokens":0,)"
            R"("cached_input_tokens":16,"cache_creation_input_tokens":24,"reasoning_output_tokens":0,"total_tokens":80},)"
            R"("installed":false,"skillId":null,"directory":null})");
  // alpha and beta tie at three calls, and alpha, which stands first in the transcript, stays
  // ahead.
  EXPECT_EQ(answer["skills"][1]["skill"], "alpha");
  EXPECT_EQ(answer["skills"][1]["lastUsedAt"], nullptr);
  EXPECT_EQ(answer["skills"][2]["skill"], "beta");
  EXPECT_EQ(answer["skills"][2]["lastUsedAt"], "2025-02-01T00:00:00Z");
  EXPECT_EQ(answer["totalInvocations"], 10);
  EXPECT_EQ(answer["scannedFiles"], 1);
  EXPECT_EQ(answer["engine"], "claude");
  EXPECT_EQ(answer["scope"], "claude_code_transcripts");
}

TEST_F(UsageScan, AnswersFromTheCacheUntilTheTranscriptsChange) {
  const fs::path dir = claude_home({{"p/a.jsonl", skill_line({{"t1", "pdf"}}, {{"input_tokens", 3}})}});
  // Nothing is forced, but there is no cache yet, so this call scans and writes the file that is
  // read next.
  auto first = usage(json::object());
  EXPECT_EQ(first["cached"], false);
  EXPECT_EQ(first["generatedAt"], now.load());

  // The file as it stands: compact, one line feed, keys in their order.
  const std::string text = read_file(hub / "usage-cache.json");
  ASSERT_TRUE(text.ends_with("}\n")) << text;
  auto cache = ojson::parse(text);
  // Parsing and writing out again gives the same bytes only if the file has no extra blanks and
  // its keys keep their order.
  EXPECT_EQ(text, cache.dump() + "\n");
  std::vector<std::string> keys;
  for (auto it = cache.begin(); it != cache.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fingerprint", "generatedAt", "scannedFiles", "totalInvocations", "skills"}));
  EXPECT_TRUE(cache["fingerprint"].get<std::string>().starts_with("1:")) << text;
  // Two characters for the "1:" in front and 64 for the rest.
  EXPECT_EQ(cache["fingerprint"].get<std::string>().size(), 2u + 64u);

  // Copied before the clock moves on, because a cached answer must carry the time of its scan and
  // not of the question.
  const std::int64_t scanned_at = now;
  now += 1000;
  auto second = usage({{"force", true}});  // only the text "1" forces
  EXPECT_EQ(second["cached"], true);
  EXPECT_EQ(second["generatedAt"], scanned_at);
  EXPECT_EQ(second["skills"], first["skills"]);

  // Adds a transcript without forcing anything. The cache is only a second old, so its age cannot
  // be what causes the new scan.
  write_file(dir / "projects" / "p" / "b.jsonl", skill_line({{"t2", "docx"}}, json::object()));
  auto third = usage(json::object());
  EXPECT_EQ(third["cached"], false);
  EXPECT_EQ(third["scannedFiles"], 2);
  EXPECT_EQ(third["generatedAt"], now.load());

  now += 1000;
  // The forced scan also renews the cache, and the ages tested below count from here.
  EXPECT_EQ(usage({{"force", "1"}})["cached"], false);
  now += 599'999;
  // At 599,999 ms the stored answer still holds. One more makes it 600,000 ms, ten minutes, and it
  // is scanned again. The cached answer in between does not restart the count.
  EXPECT_EQ(usage(json::object())["cached"], true);
  now += 1;
  EXPECT_EQ(usage(json::object())["cached"], false);

  // No Claude home at all: nothing scanned, an empty answer.
  platform::env::set("CLAUDE_CONFIG_DIR", (d.root / "nowhere").string());
  // The folder was never created. That is no error, only an answer with nothing in it, and the
  // cache of the former home is not used for it.
  auto none = usage(json::object());
  EXPECT_EQ(none["scannedFiles"], 0);
  EXPECT_EQ(none["skills"], ojson::array());
}

TEST_F(UsageScan, JoinsEntriesWithTheInstalledSkills) {
  claude_home({{"p/a.jsonl", skill_line({{"t1", "PDF"}}, json::object()) + skill_line({{"t2", "Notes"}}, json::object())}});
  // Between calls only the registry changes, not the transcripts or the clock. The join therefore
  // has to follow the registry even when the counts come from the cache.
  auto joined = [&](const json& installed) {
    write_registry(installed);
    std::map<std::string, std::string> out;
    auto answer = usage(json::object());
    for (const auto& e : answer["skills"])
      out[e["skill"].get<std::string>()] = e["installed"].dump() + " " + e["skillId"].dump() + " " + e["directory"].dump();
    // The order of this list is kept, so the comparisons below also fix the order of the unused
    // skills.
    std::vector<std::string> unused;
    for (const auto& e : answer["unusedInstalled"]) unused.push_back(e.dump());
    return std::make_pair(out, unused);
  };
  auto skill = [](const char* id, const char* name, const char* directory) {
    json e = {{"name", name}, {"directory", directory}};
    // Without an id the key is left out altogether, and the answer must then show skillId as null.
    if (id) e["id"] = id;
    return e;
  };

  // Alone, tools/pdf matches through its folder name.
  auto [one, unused_one] = joined({skill("s1", "Portable", "tools/pdf"), skill(nullptr, "Orphan", "orphan")});
  // The transcript says PDF and the folder is pdf, so case is ignored. The name Portable plays no
  // part in this match.
  EXPECT_EQ(one["PDF"], R"(true "s1" "tools/pdf")");
  EXPECT_EQ(one["Notes"], "false null null");
  EXPECT_EQ(unused_one, (std::vector<std::string>{R"({"skillId":null,"directory":"orphan","name":"Orphan"})"}));

  // Two folders named pdf: only a name that one skill alone carries matches.
  auto [two, unused_two] = joined({skill("s1", "Portable", "tools/pdf"), skill("s2", "pdf", "extra/pdf")});
  // The folder name fits both skills and decides nothing, but only s2 is named pdf. s1 then counts
  // as unused although its folder has the same name.
  EXPECT_EQ(two["PDF"], R"(true "s2" "extra/pdf")");
  EXPECT_EQ(unused_two, (std::vector<std::string>{R"({"skillId":"s1","directory":"tools/pdf","name":"Portable"})"}));
  auto [three, unused_three] = joined({skill("s1", "PDF", "tools/pdf"), skill("s2", "pdf", "extra/pdf")});
  // Now the names clash as well, PDF and pdf being equal without case. No match is given rather
  // than an arbitrary one, and both skills are listed as unused.
  EXPECT_EQ(three["PDF"], "false null null");
  EXPECT_EQ(unused_three.size(), 2u);

  // A directory equal to the name, in any case, wins over the others.
  auto [four, unused_four] = joined({skill("s1", "pdf", "x/pdf"), skill("s3", "Other", "Notes")});
  EXPECT_EQ(four["PDF"], R"(true "s1" "x/pdf")");
  // The skill is named Other, so the match can only come from its directory.
  EXPECT_EQ(four["Notes"], R"(true "s3" "Notes")");
  EXPECT_TRUE(unused_four.empty());
}

// Shares become whole counts: halves away from zero, NaN as 0, saturated at
// the 64-bit ends; the total wraps instead of failing.
TEST(UsageEntry, RoundsSaturatesAndWrapsTheTotal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Worked through for the first row: 2.5 gives 3, 3.49 gives 3, 0.5 gives 1 and the tiny value 0,
  // so the total is 7. In the row with 1e300 and 2 the first count stops at the largest 64-bit
  // value, and adding 2 wraps the total to the smallest plus 1.
  const struct {
    // Fractions are legal here because a line's tokens are divided among its skills before
    // rounding. The negative row becomes -3 and not 0: usage_entry rounds it but does not clamp
    // it.
    double input, output, cache_read, cache_creation;
    std::vector<std::int64_t> want;  // the five counts, then the total
  } cases[] = {
      {2.5, 3.49, 0.5, 1e-9, {3, 3, 1, 0, 0, 7}},
      {nan, 1, 0, 0, {0, 1, 0, 0, 0, 1}},
      {1e300, 0, 0, 0, {max, 0, 0, 0, 0, max}},
      {1e300, 2, 0, 0, {max, 2, 0, 0, 0, std::numeric_limits<std::int64_t>::min() + 1}},
      {-2.5, 0, 0, 0, {-3, 0, 0, 0, 0, -3}},
  };
  for (const auto& c : cases) {
    skills_hub::usage::Aggregate a{.skill = "s", .last_used = "t", .invocations = 2, .input = c.input,
                                   .output = c.output, .cache_read = c.cache_read, .cache_creation = c.cache_creation};
    const auto entry = skills_hub::usage::usage_entry(a);
    std::vector<std::int64_t> got;
    // Read by key in the order of want. The reasoning count has no field set in the aggregate and
    // is expected to be 0 throughout.
    for (const char* key : {"input_tokens", "output_tokens", "cached_input_tokens", "cache_creation_input_tokens",
                            "reasoning_output_tokens", "total_tokens"})
      got.push_back(entry["tokens"][key].get<std::int64_t>());
    EXPECT_EQ(got, c.want) << entry.dump();
    EXPECT_EQ(entry["lastUsedAt"], "t");
  }
  // Equal counts keep their order; what is not an integer counts as 0.
  std::vector<ojson> entries = {{{"skill", "a"}, {"invocations", 1}}, {{"skill", "b"}, {"invocations", "9"}},
                                {{"skill", "c"}, {"invocations", 3}}, {{"skill", "d"}, {"invocations", 1}},
                                {{"skill", "e"}}};
  // Needs a stable sort, since the comparison treats equal counts as equal. c leads with 3, a and
  // d follow with 1 in their old order, then b, whose "9" is text, and e, which has no count, both
  // as 0.
  std::stable_sort(entries.begin(), entries.end(), skills_hub::usage::by_invocations);
  std::string order;
  for (const auto& e : entries) order += e["skill"].get<std::string>();
  EXPECT_EQ(order, "cadbe");
}

// What the pinned Claude Code CLI itself writes when its model calls the
// Skill tool for a skill of its home is counted once, with the reply's tokens.
TEST_F(UsageScan, CountsACallTheRealClaudeCliWrote) {
  auto cli = testing_support::pinned_cli("claude");
  if (!cli) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("claude");
  // Starts with an empty projects folder, so whatever is counted later was written by the CLI run.
  const fs::path config = claude_home({});
  // Placed in the home the CLI will use, so that the skill named in the scripted call exists
  // there.
  write_file(config / "skills" / "notes" / "SKILL.md", "---\nname: notes\ndescription: Keeps notes tidy.\n---\nBe tidy.\n");
  // Two scripted replies: the first calls the Skill tool, the second ends the turn with text.
  // Their token counts differ so that the checks can tell which reply was charged to the skill.
  testing_support::FakeModelApi api(json{
      {"replies",
       {{{"needs_tools", true},
         {"blocks", {{{"tool_use", {{"name", "Skill"}, {"input", {{"skill", "notes"}}}, {"id", "toolu_skill_1"}}}}}},
         {"usage", {{"input_tokens", 321}, {"output_tokens", 17}}}},
        {{"needs_tools", true},
         {"blocks", {{{"text", "Done with the notes."}}}},
         {"usage", {{"input_tokens", 400}, {"output_tokens", 5}}}}}}});
  auto env = testing_support::claude_cli_env(api);
  // The CLI must use the same home that the scan reads, or its transcript would not be found.
  env["CLAUDE_CONFIG_DIR"] = config.string();
  auto ran = testing_support::run_cli(*cli, {"-p", "tidy my notes", "--output-format", "json"}, d.home, d.ws, env, 90);
  ASSERT_TRUE(ran.ran) << ran.stderr_text;

  auto answer = usage();
  // Checked with ASSERT because the next line takes the first entry. The CLI's own output is added
  // to the message, as a failed run is a likely reason for an empty answer.
  ASSERT_EQ(answer["skills"].size(), 1u) << answer.dump() << "\n" << ran.stdout_text << ran.stderr_text;
  const auto& entry = answer["skills"][0];
  EXPECT_EQ(entry["skill"], "notes");
  EXPECT_EQ(entry["invocations"], 1);
  // The tokens of the first reply alone. With the second one added it would be 321 + 400 = 721.
  EXPECT_EQ(entry["tokens"]["input_tokens"], 321) << entry.dump();
  // The time comes from the CLI and differs on each run, so only its type is checked.
  EXPECT_TRUE(entry["lastUsedAt"].is_string()) << entry.dump();
  // This test writes no registry entry, so the skill is recognised as installed from its folder in
  // the Claude home.
  EXPECT_EQ(entry["installed"], true) << entry.dump();
}

}  // namespace
