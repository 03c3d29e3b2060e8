// The start-up imports of the older agent lists over real folders and a real
// app.db, their markers read back with the sqlite3 tool.
#include <filesystem>
#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bots/migrate.hpp"
#include "bots/store.hpp"
#include "db/db.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// Matches a lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
// or b. Used with regex_match, so the whole id has to fit, not just a part of it.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// One isolated home with its own database, built anew by each test and each table row. Members are
// destroyed in reverse order, so the fixture lets go of the database before the scratch folder's
// destructor runs.
struct Migration {
  ScratchDir scratch{"bot-migrate"};
  std::shared_ptr<db::Db> db;
  bots::MigrationPlaces places;
  std::string err;  // standard error of the last run

  Migration() {
    auto opened = db::Db::open_with_schema(scratch / "app.db");
    EXPECT_TRUE(opened) << opened.error();
    db = *opened;
    // Only paths are set here and nothing is created, which lets a test assert that bots/ stays
    // absent. agents.json sits beside bots/, while agent.json lives under a different home folder.
    places.bots_dir = scratch / "home" / ".orvane-desk" / "bots";
    places.agents_json = scratch / "home" / ".orvane-desk" / "agents.json";
    places.legacy_agent_json = scratch / "home" / ".pallix" / "agent.json";
  }
  // Runs the agent.json import and folds its outcome into one string, "<ok>" or the failure text,
  // so tables can compare it directly. Each run replaces err.
  std::string import() {
    ::testing::internal::CaptureStderr();
    auto r = bots::import_legacy_agents(*db, places);
    err = ::testing::internal::GetCapturedStderr();
    return r ? "<ok>" : r.error();
  }
  // Runs the agents.json migration. The count of bots made comes back as text, so "1" and a
  // failure message fit the same expected column.
  std::string migrate() {
    ::testing::internal::CaptureStderr();
    auto r = bots::migrate_agents_to_bots(*db, places);
    err = ::testing::internal::GetCapturedStderr();
    return r ? std::to_string(*r) : r.error();
  }
  // Reads the markers from the database file with a separate tool while the fixture's handle is
  // still open, so only what was really committed shows up. Gives one key=value line per marker,
  // sorted by key, and an empty string when neither is set.
  std::string markers() {
    return testing_support::sqlite_script(scratch / "app.db",
                                          "SELECT key || '=' || value FROM meta WHERE key LIKE '%agent%' ORDER BY key;",
                                          scratch.path());
  }
  std::vector<bots::Bot> all() { return bots::list_bots_in(places.bots_dir).value(); }
};

// The order follows the query's ORDER BY key: "agents_to..." sorts before "legacy_...".
const std::string kBoth = "agents_to_bots_migration_v1=1\nlegacy_agents_import_v1=1\n";

// Finding no source file counts as a finished run: both steps set their markers, and neither
// creates bots/.
TEST(BotMigrations, NoOlderListsMarksBothDoneForGood) {
  Migration m;
  EXPECT_EQ(m.import(), "<ok>");
  EXPECT_EQ(m.migrate(), "0");
  EXPECT_EQ(m.err, "");
  EXPECT_EQ(m.markers(), kBoth);
  EXPECT_FALSE(fs::exists(m.places.bots_dir));
  // Lists that turn up later are never read.
  write_file(m.places.agents_json, R"({"agents":[{"id":"a","name":"A"}]})");
  write_file(m.places.legacy_agent_json, R"({"agents":{"b":{"name":"B"}}})");
  EXPECT_EQ(m.import(), "<ok>");
  EXPECT_EQ(m.migrate(), "0");
  EXPECT_FALSE(fs::exists(m.places.bots_dir));
  // With the marker set, the migration does not retire the file either; it stays where it was put.
  EXPECT_TRUE(fs::exists(m.places.agents_json));
}

struct Case {
  std::string label;
  bool app_agent_file;       // agent.json (import) rather than agents.json (migration)
  std::string text;
  std::string result;        // "<ok>" or a count, or the failure ({path} for the file)
  std::string err;           // standard error, {path} for the file
  std::vector<std::string> bots;  // "id|name|slug" in list order, "*" for a fresh UUID
  // Optional extra checks for one row; the empty default lets most rows leave it out.
  std::function<void(const std::vector<bots::Bot>&)> check = {};
};

// Puts the real path into an expected text, since the scratch folder is known only at run time.
// The 6 is the length of "{path}".
std::string fill(std::string text, const fs::path& path) {
  for (auto at = text.find("{path}"); at != std::string::npos; at = text.find("{path}"))
    text.replace(at, 6, path.string());
  return text;
}

TEST(BotMigrations, OlderAgentRecordsAndWhatBecomesOfThem) {
  // A lower bound for created_at: a value above it cannot have come from the row's -5, so it shows
  // that the import replaced a negative time with the current one.
  const std::uint64_t t = 1700000000000;
  // The two sources treat a parse error differently. For agents.json it is logged, the result is
  // "0" and the marker is still set; for agent.json it is returned as the failure and no marker is
  // set. Columns count from 1 and point at the offending value, or at the record's opening brace
  // for a missing field: in {"agents":{"k":{"id":"x"}}} that brace is column 16.
  const Case cases[] = {
      {"empty list", false, R"({"agents":[]})", "0", "", {}},
      {"empty object", false, "{}", "0", "", {}},
      {"empty map", true, R"({"agents":{}})", "<ok>", "", {}},
      {"blank name", false, R"({"agents":[{"id":" x ","name":"  "},{"id":"y","name":"Y","createdAt":5}]})", "1",
       "[bots] skipping migration of blank-named agent  x \n", {"y|Y|y"}},
      {"no name in agents.json", false, R"({"agents":[{"id":"x"}]})", "0",
       "[bots] skipping migration of blank-named agent x\n", {}},
      {"no name in agent.json", true, R"({"agents":{"k":{"id":"x"}}})", "parse {path}: missing field `name` at line 1 column 16",
       "", {}},
      {"blank name in agent.json", true, R"({"agents":{"k":{"id":" x ","name":" "},"z":{"name":"Z","createdAt":7}}})",
       "<ok>", "[bots] skipping invalid legacy agent x\n", {"z|Z|z"}},
      {"equal ids", false,
       R"({"agents":[{"id":"same","name":"First","createdAt":9},{"id":" same ","name":"Second","createdAt":9}]})", "1", "",
       {"same|First|first"}},
      {"existing folder", false, R"({"agents":[{"id":"old","name":"Again"}]})", "0", "", {"old|Old|old"}},
      {"id-less Study Buddy", false, R"({"agents":[{"name":" Study Buddy ","prompt":"  Be kind.\n"}]})", "1", "",
       {"*|Study Buddy|study-buddy"},
       [](const std::vector<bots::Bot>& all) {
         // The old prompt becomes the soul, trimmed at both ends, and the instructions stay empty.
         EXPECT_EQ(all[0].soul, "Be kind.");
         EXPECT_EQ(all[0].instructions, "");
         // Without an id in the record, the avatar is seeded with the fresh UUID the bot was
         // given.
         EXPECT_EQ(all[0].meta.avatar, bots::generated_avatar(std::nullopt, all[0].meta.id));
         EXPECT_EQ(all[0].meta.created_at, all[0].meta.updated_at);
         EXPECT_EQ(all[0].meta.source, "custom");
       }},
      {"map key for a blank id", true, R"({"agents":{"key-1":{"id":"  ","name":"Keyed","icon":"robot","createdAt":3}}})",
       "<ok>", "", {"key-1|Keyed|keyed"},
       [](const std::vector<bots::Bot>& all) {
         // The seed here is the fixed word "legacy", not the map key that became the id. The icon
         // "robot" is no emoji, so it has no effect on the avatar.
         EXPECT_EQ(all[0].meta.avatar, bots::generated_avatar(std::nullopt, "legacy"));
         EXPECT_EQ(all[0].meta.created_at, 3u);
         EXPECT_EQ(all[0].meta.updated_at, 3u);
       }},
      {"repeated map key", true, R"({"agents":{"k":{"name":"Earlier","createdAt":1},"k":{"name":"Later","createdAt":1}}})",
       "<ok>", "", {"k|Later|later"}},
      {"negative createdAt in agents.json", false, R"({"agents":[{"id":"n","name":"N","createdAt":-5}]})", "0",
       "[bots] cannot parse {path}: invalid value: integer `-5`, expected u64 at line 1 column 45\n", {}},
      {"negative createdAt in agent.json", true, R"({"agents":{"n":{"name":"N","createdAt":-5}}})", "<ok>", "",
       {"n|N|n"},
       [t](const std::vector<bots::Bot>& all) { EXPECT_GT(all[0].meta.created_at, t); }},
      {"fraction in agents.json", false, R"({"agents":[{"id":"f","name":"F","createdAt":5.0}]})", "0",
       "[bots] cannot parse {path}: invalid type: floating-point number `5.0`, expected u64 at line 1 column 45\n", {}},
      {"exponent in agent.json", true, R"({"agents":{"f":{"name":"F","createdAt":5e3}}})",
       "parse {path}: invalid type: floating-point number `5000.0`, expected a signed 64-bit integer at line 1 column 40", "", {}},
      {"null id", false, R"({"agents":[{"id":null,"name":"N"}]})", "0",
       "[bots] cannot parse {path}: invalid type: null, expected a string at line 1 column 18\n", {}},
      {"null prompt and icon", true, R"({"agents":{"p":{"name":"P","prompt":null,"icon":null,"emoji":"x"}}})", "<ok>", "",
       {"p|P|p"}},
      {"emoji icon", false, R"({"agents":[{"id":"e","name":"猫猫","icon":" 🐱 ","createdAt":1}]})", "1", "",
       {"e|猫猫|bot-e"},
       [](const std::vector<bots::Bot>& all) {
         // The icon is trimmed and kept as an emoji avatar. The name has no ASCII letters or
         // digits, so the slug falls back to "bot-" plus the start of the id, giving "bot-e".
         EXPECT_EQ(all[0].meta.avatar.type, "emoji");
         EXPECT_EQ(all[0].meta.avatar.value, "🐱");
       }},
      {"id leading out of bots/", false, R"({"agents":[{"id":"../evil","name":"Evil"},{"id":"a/b","name":"AB"}]})", "0", "",
       {}},
      {"id leading out of bots/ in agent.json", true, R"({"agents":{"../evil":{"name":"Evil"},"x":{"id":"..","name":"Up"}}})",
       "<ok>", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Migration m;
    bots::Bot old;
    old.meta.id = "old";
    old.meta.slug = "old";
    old.meta.name = "Old";
    old.meta.avatar.type = "generated";
    old.meta.source = "custom";
    old.meta.created_at = old.meta.updated_at = 1;
    // The setup hangs on the label text. The planted bot must survive as "Old", although the list
    // holds the same id under the name "Again".
    if (c.label == "existing folder") {
      ASSERT_TRUE(bots::save_bot(m.places.bots_dir, old));
    }
    const auto& file = c.app_agent_file ? m.places.legacy_agent_json : m.places.agents_json;
    write_file(file, c.text);
    EXPECT_EQ(c.app_agent_file ? m.import() : m.migrate(), fill(c.result, file));
    // Has to follow the run above, which is what fills err.
    EXPECT_EQ(m.err, fill(c.err, file));
    auto all = m.all();
    std::vector<std::string> got;
    for (const auto& b : all) {
      // Fresh ids differ on every run, so they are compared as "*".
      const bool fresh = std::regex_match(b.meta.id, kUuid);
      got.push_back((fresh ? "*" : b.meta.id) + "|" + b.meta.name + "|" + b.meta.slug);
      EXPECT_EQ(b.meta.created_at, b.meta.updated_at);
    }
    EXPECT_EQ(got, c.bots);
    // The checks index all[0], so they run only when the expected number of bots is there.
    if (c.check && all.size() == c.bots.size()) c.check(all);
    // Nothing lands beside bots/.
    EXPECT_FALSE(fs::exists(m.places.bots_dir.parent_path() / "evil"));
    // An id of ".." taken as a folder name would put bot.json right here, in the parent of bots/.
    EXPECT_FALSE(fs::exists(m.places.bots_dir.parent_path() / "bot.json"));
    // Among these rows only the import returns a parse failure, so the prefix alone tells whether
    // a marker is due.
    const bool failed = c.result.starts_with("parse");
    EXPECT_EQ(m.markers(), failed ? "" : c.app_agent_file ? "legacy_agents_import_v1=1\n" : "agents_to_bots_migration_v1=1\n");
    if (!c.app_agent_file) {
      // Retired, backed up, whether it parsed or not.
      EXPECT_FALSE(fs::exists(file));
      // replace_extension swaps "json" for "json.v1", so agents.json becomes agents.json.v1. Both
      // copies hold the original text byte for byte.
      EXPECT_EQ(read_file(fs::path(file).replace_extension("json.v1")), c.text);
      EXPECT_EQ(read_file(fs::path(file).replace_extension("json.migrated.bak")), c.text);
    } else {
      // The import only reads agent.json and leaves it in place, unlike the migration.
      EXPECT_EQ(read_file(file), c.text);
    }
  }
}

// A backup that is already there wins over the new one, and the migration still succeeds. The
// current list is not lost, since the .v1 copy holds it.
TEST(BotMigrations, AnEarlierBackupIsNeverOverwritten) {
  Migration m;
  write_file(m.places.agents_json, R"({"agents":[{"id":"a","name":"A"}]})");
  const auto bak = m.scratch / "home" / ".orvane-desk" / "agents.json.migrated.bak";
  write_file(bak, "the first backup");
  EXPECT_EQ(m.migrate(), "1");
  EXPECT_EQ(read_file(bak), "the first backup");
  EXPECT_EQ(read_file(m.scratch / "home" / ".orvane-desk" / "agents.json.v1"), R"({"agents":[{"id":"a","name":"A"}]})");
}

TEST(BotMigrations, AFailedImportRunsAgainAndACleanOneOnlyOnce) {
  Migration m;
  const auto& file = m.places.legacy_agent_json;
  write_file(file, R"({"agents":{"a":{"name":"A","createdAt":1.5}}})");
  EXPECT_EQ(m.import(), "parse " + file.string() +
                            ": invalid type: floating-point number `1.5`, expected a signed 64-bit integer at line 1 column 40");
  // No marker after a failure, which is what lets the next start read the corrected file.
  EXPECT_EQ(m.markers(), "");
  write_file(file, R"({"agents":{"a":{"name":"A","createdAt":1}}})");
  EXPECT_EQ(m.import(), "<ok>");
  EXPECT_EQ(m.markers(), "legacy_agents_import_v1=1\n");
  // Kept to show that a later run does not rewrite the record.
  const auto written = read_file(m.places.bots_dir / "a" / "bot.json");
  EXPECT_EQ(m.import(), "<ok>");
  EXPECT_EQ(read_file(m.places.bots_dir / "a" / "bot.json"), written);
  // Done means done: a bot removed since is not brought back.
  fs::remove_all(m.places.bots_dir / "a");
  EXPECT_EQ(m.import(), "<ok>");
  EXPECT_FALSE(fs::exists(m.places.bots_dir / "a"));
}

// A failed save ends the migration without its marker; the rerun skips the
// bots it made, except the one without an id, which it makes again.
TEST(BotMigrations, ARerunAfterAFailedSaveCopiesAnIdlessAgentAgain) {
  Migration m;
  write_file(m.places.agents_json, R"({"agents":[{"name":"Study Buddy"},{"id":"y","name":"Y"}]})");
  // A plain file at the bot's folder path makes creating that folder fail, but only once the first
  // agent has been saved.
  write_file(m.places.bots_dir / "y", "a file where the folder would go");
  auto failed = m.migrate();
  // Only the start is compared, because the rest is the reason reported for the failure.
  EXPECT_TRUE(failed.starts_with("Failed to create " + (m.places.bots_dir / "y").string() + ": ")) << failed;
  EXPECT_EQ(m.markers(), "");
  EXPECT_TRUE(fs::exists(m.places.agents_json));  // not retired
  EXPECT_TRUE(m.migrate().starts_with("Failed to create"));
  fs::remove(m.places.bots_dir / "y");
  EXPECT_EQ(m.migrate(), "2");
  std::vector<std::string> slugs;
  for (const auto& b : m.all()) slugs.push_back(b.meta.slug);
  // All of these bots take their times from the clock, so the listing order depends on the run;
  // sorting makes it fixed.
  std::sort(slugs.begin(), slugs.end());
  // Run one makes study-buddy and stops at y, run two makes study-buddy-2 and stops there again,
  // run three makes study-buddy-3 and y. The last run therefore counts 2, while four bots exist.
  EXPECT_EQ(slugs, (std::vector<std::string>{"study-buddy", "study-buddy-2", "study-buddy-3", "y"}));
  EXPECT_EQ(m.markers(), "agents_to_bots_migration_v1=1\n");
}

}  // namespace
