// The cc-switch import through the shell bridge, against real cc-switch.db files
// made with the sqlite3 command line and JSON files in both provider forms.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "cc_switch/cc_switch.hpp"
#include "config/store.hpp"
#include "support/desk_bridge.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::write_file;

// `name` has no NOT NULL, which lets a test store a row whose name is NULL. row() gives its values
// without column names, so it depends on this order of the columns.
constexpr const char* kSchema =
    "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT, settings_config TEXT,"
    " sort_index INTEGER, created_at INTEGER);\n";

// A private home with its .cc-switch folder, the application home and the agents'
// folders, wired in as the import's places; the bridge in front of the dispatcher.
class CcSwitch : public ::testing::Test {
 protected:
  // The override is a function that builds the places from the fixture's paths. It has to be in
  // place before a test sends a command, or the import would not look in the scratch folder.
  void SetUp() override {
    fs::create_directories(cc_dir());
    fs::create_directories(where_.app_home);
    cc_switch::places_override() = [this] {
      return cc_switch::Places{cc_dir(), where_.app_home, where_};
    };
    page_ = desk_.page();
  }
  // The override holds a pointer to this fixture, so it must be cleared before the fixture is
  // destroyed, or a later call would use a dead object.
  void TearDown() override { cc_switch::places_override() = nullptr; }

  fs::path cc_dir() const { return root_ / "home" / ".cc-switch"; }
  fs::path db_path() const { return cc_dir() / "cc-switch.db"; }
  fs::path sync_path() const { return where_.app_home / "cc-switch-sync.json"; }

  // A database made by the sqlite3 tool from the statements given.
  void make_db(const fs::path& path, const std::string& statements, bool with_schema = true) {
    // sqlite3 would open an existing file and add to it, and CREATE TABLE would then fail.
    // Removing the file lets a test call make_db again for the same path.
    fs::remove(path);
    // The statements go through a file because they contain JSON with quotes, which the shell
    // would alter on a command line.
    auto sql = root_ / "make.sql";
    write_file(sql, (with_schema ? std::string(kSchema) : std::string()) + statements);
    auto cmd = "sqlite3 " + path.string() + " < " + sql.string();
    // A failing ASSERT leaves only make_db, and the calling test goes on. The statements are
    // printed to show which database could not be made.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << statements;
  }
  // `sort` fills both sort_index and created_at, so the two columns never disagree about the order
  // of the rows. The name "NULL" is written without quotes and becomes an SQL NULL, not a text.
  static std::string row(const std::string& id, const std::string& app, const std::string& name,
                         const std::string& settings, int sort) {
    auto quote = [](const std::string& s) {
      std::string out = "'";
      // A quote inside an SQL text is doubled, so it's becomes 'it''s'.
      for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    };
    return "INSERT INTO providers VALUES (" + quote(id) + ", " + quote(app) + ", " +
           (name == "NULL" ? name : quote(name)) + ", " + quote(settings) + ", " + std::to_string(sort) + ", " +
           std::to_string(sort) + ");\n";
  }

  json call(const std::string& cmd, const json& args = json::object()) { return page_->call(cmd, args); }
  // A failed command is reported with its whole reply, but the test continues with whatever
  // payload there is.
  json ok(const std::string& cmd, const json& args = json::object()) {
    auto r = call(cmd, args);
    EXPECT_EQ(r["ok"], true) << cmd << " " << r.dump();
    return r["payload"];
  }
  static json counts(int added, int updated, int skipped, int removed) {
    return {{"added", added}, {"updated", updated}, {"skipped", skipped}, {"removed", removed}};
  }

  // The configuration is loaded again on each call, so a section fetched before an import does not
  // show what the import changed.
  config::ProviderSection section(const std::string& engine) {
    auto doc = config::load_cli_config(where_);
    EXPECT_TRUE(doc) << doc.error();
    return *config::engine_section(*doc, engine);
  }
  // The ids come in the stored order, which the merge tests compare as well as the set itself.
  std::vector<std::string> ids(const std::string& engine) {
    std::vector<std::string> out;
    for (auto& [id, record] : section(engine).providers) out.push_back(id);
    return out;
  }
  // The record is an ordered_json, so its members keep the order written in the test and can later
  // be compared as text.
  void put_provider(const std::string& engine, const std::string& id, const nlohmann::ordered_json& record) {
    ASSERT_TRUE(config::upsert_provider(where_, engine, id, record));
  }
  // Only the modification time moves, by seven seconds. The size stays the same, so a changed hash
  // must come from the time. Moving it explicitly avoids waiting for the clock to advance.
  void touch(const fs::path& path) {
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(7));
  }

  // The scratch folder comes first because `where_` is built from its path. Members are destroyed
  // in reverse order, so the page and the bridge are gone before the folder.
  testing_support::ScratchDir root_{"cc-switch"};
  config::Locations where_ = config::Locations::under(root_.path());
  testing_support::DeskBridge desk_;
  std::unique_ptr<testing_support::BridgePage> page_;
};

// The spaces around the base URL are deliberate: the derived baseUrl has to be trimmed, while the
// settings text itself is kept as it is.
const std::string kClaudeSettings =
    R"({"env":{"ANTHROPIC_BASE_URL":" https://relay.example/v1 ","ANTHROPIC_AUTH_TOKEN":"sk-claude-secret","ANTHROPIC_MODEL":"opus"}})";

}  // namespace

TEST_F(CcSwitch, StatusFollowsImportsAndDismissals) {
  // Not installed; then a folder named like the database does not count.
  EXPECT_EQ(ok("check_cc_switch"), json({{"installed", false}, {"changed", false}, {"providers", 0},
                                         {"hash", ""}, {"modifiedMs", 0}}));
  EXPECT_EQ(call("import_cc_switch", {{"engine", "all"}})["error"],
            "cc-switch not found (~/.cc-switch/cc-switch.db or config.json)");
  // With a folder in the database's place, the check falls through to config.json. That file holds
  // the providers once as an object and once as an array, so both forms are counted: one for
  // claude and two for codex make 3.
  fs::create_directories(db_path());
  write_file(cc_dir() / "config.json",
             R"({"apps":{"claude":{"providers":{"j1":{"name":"from json"}}},"codex":{"providers":[{"id":"x"},{"no":"id"}]}}})");
  auto json_status = ok("check_cc_switch");
  EXPECT_EQ(json_status["installed"], true);
  EXPECT_EQ(json_status["providers"], 3);  // the element without an id is counted too
  auto fp = cc_switch::source_fingerprint(cc_dir() / "config.json");
  ASSERT_TRUE(fp);
  EXPECT_EQ(json_status["hash"], fp->hash);
  // The hash is the modification time in milliseconds and the file size joined by a colon. It is
  // not computed from the content.
  EXPECT_EQ(json_status["hash"], std::to_string(fp->modified_ms) + ":" + std::to_string(fs::file_size(cc_dir() / "config.json")));

  // The database, once it is a file, is preferred over config.json.
  fs::remove(db_path());
  make_db(db_path(), row("a", "claude", "A", kClaudeSettings, 1) + row("g", "grokbuild", "G", "{}", 2) +
                         row("k", "kimi", "K", "{}", 3));
  auto first = ok("check_cc_switch");
  EXPECT_EQ(first["installed"], true);
  EXPECT_EQ(first["changed"], true);
  // There are three rows but only two count, since "kimi" is not an app type that the import
  // takes.
  EXPECT_EQ(first["providers"], 2);
  EXPECT_EQ(first["hash"], cc_switch::source_fingerprint(db_path())->hash);

  // The two added records are "a" for claude and "g", whose app type "grokbuild" belongs to the
  // engine "grok".
  EXPECT_EQ(ok("import_cc_switch", {{"engine", "all"}}), counts(2, 0, 0, 0));
  EXPECT_EQ(ids("claude"), std::vector<std::string>{"a"});
  EXPECT_TRUE(section("codex").providers.empty());  // config.json was not read
  auto after_import = ok("check_cc_switch");
  EXPECT_EQ(after_import["changed"], false);
  // The count is 0 although the database still holds its rows: once the hash has been seen, there
  // is nothing new to offer.
  EXPECT_EQ(after_import["providers"], 0);
  // The import records the same hash that the check reported before it, which is why the next
  // check finds no change.
  EXPECT_EQ(read_file(sync_path()), R"({"seenHash":")" + first["hash"].get<std::string>() + R"(","dismissedHash":""})");

  // A change of the file is a new state until it is dismissed.
  touch(db_path());
  auto changed = ok("check_cc_switch");
  EXPECT_EQ(changed["changed"], true);
  EXPECT_NE(changed["hash"], first["hash"]);
  // The caller hands back the hash it was shown. No import runs after the file changed, so the
  // check below is settled by the dismissal alone.
  auto dismissed = call("dismiss_cc_switch", {{"hash", changed["hash"]}});
  EXPECT_EQ(dismissed["ok"], true);
  EXPECT_TRUE(dismissed["payload"].is_null());
  EXPECT_EQ(ok("check_cc_switch")["changed"], false);
}

TEST_F(CcSwitch, SyncStateReading) {
  // An empty providers table is enough here, because `changed` depends on the file's hash and the
  // sync state, not on the number of providers.
  make_db(db_path(), "");
  auto hash = cc_switch::source_fingerprint(db_path())->hash;
  struct Case {
    std::string text;
    bool seen;  // the hash reads as seen
  };
  // The state may be an object, where unknown members are ignored, or an array of two hashes,
  // where a match in either place counts. An object with one bad member is refused as a whole: in
  // the case with the number 7, the matching dismissedHash does not help.
  std::vector<Case> cases = {
      {R"({"seenHash":")" + hash + R"(","other":1})", true},
      {R"([")" + hash + R"(",""])", true},
      {R"(["", ")" + hash + R"("])", true},
      {R"({"seenHash":")" + hash + R"(","seenHash":")" + hash + R"("})", false},  // repeated member
      {R"({"seenHash":7,"dismissedHash":")" + hash + R"("})", false},             // wrong type
      {R"({"seenHash":")" + hash, false},                                           // not JSON
  };
  for (auto& c : cases) {
    write_file(sync_path(), c.text);
    // A state that cannot be read is no error. The command still succeeds and reports the source
    // as changed.
    EXPECT_EQ(ok("check_cc_switch")["changed"], !c.seen) << c.text;
  }
}

TEST_F(CcSwitch, DatabaseFaults) {
  // No providers table: a count of 0, and the import names the failing step.
  make_db(db_path(), "CREATE TABLE other (x);\n", false);
  // The check tolerates a database it cannot query and still calls it changed, while the import
  // below fails on the same file.
  auto status = ok("check_cc_switch");
  EXPECT_EQ(status["changed"], true);
  EXPECT_EQ(status["providers"], 0);
  auto no_table = call("import_cc_switch", {{"engine", "claude"}});
  EXPECT_TRUE(no_table["error"].get<std::string>().starts_with("prepare cc-switch db query: no such table: providers"))
      << no_table.dump();
  // The good row comes before the one with the NULL name, so an import that stored rows while
  // reading would leave "a" behind.
  make_db(db_path(), row("a", "claude", "A", "{}", 1) + row("b", "claude", "NULL", "{}", 2));
  auto null_name = call("import_cc_switch", {{"engine", "claude"}});
  EXPECT_TRUE(null_name["error"].get<std::string>().starts_with("read cc-switch db row: ")) << null_name.dump();
  EXPECT_TRUE(ids("claude").empty());  // nothing of a failing read is used
  // The hash is not recorded after a failure, so the source is still offered as new.
  EXPECT_FALSE(fs::exists(sync_path()));
  auto missing = call("import_cc_switch_from_path", {{"path", (root_ / "nothing.db").string()}, {"engine", "claude"}});
  EXPECT_TRUE(missing["error"].get<std::string>().starts_with("open cc-switch db: ")) << missing.dump();
}

TEST_F(CcSwitch, EnginesWithoutAnAppTypeStillRecordTheHash) {
  make_db(db_path(), row("a", "claude", "A", kClaudeSettings, 1));
  auto hash = cc_switch::source_fingerprint(db_path())->hash;
  // Engine names are matched with their case, so "Claude" selects nothing, just like "kimi". Both
  // calls succeed with zero counts instead of failing.
  for (std::string engine : {"kimi", "Claude"}) {
    // The file is removed in each round, so the text read below must have been written by that
    // round's import.
    fs::remove(sync_path());
    EXPECT_EQ(ok("import_cc_switch", {{"engine", engine}}), counts(0, 0, 0, 0)) << engine;
    EXPECT_TRUE(ids("claude").empty());
    EXPECT_EQ(read_file(sync_path()), R"({"seenHash":")" + hash + R"(","dismissedHash":""})");
  }
}

TEST_F(CcSwitch, MergeRules) {
  // The user's own "mine" shares an id with cc-switch; "cur" is current and gone
  // from cc-switch; "dup" comes twice.
  put_provider("claude", "gone", {{"name", "A"}, {"source", "cc-switch"}});
  // This record has no source, which marks it as the user's own. The import may neither overwrite
  // nor remove it, even though cc-switch sends the same id.
  put_provider("claude", "mine", {{"name", "my own"}, {"baseUrl", "https://mine"}});
  put_provider("claude", "cur", {{"name", "C"}, {"source", "cc-switch"}});
  // Its source is another one, so it survives although cc-switch does not list it.
  put_provider("claude", "other", {{"name", "D"}, {"source", "elsewhere"}});
  ASSERT_TRUE(config::set_current_provider(where_, "claude", "cur"));
  make_db(db_path(), row("dup", "claude", "first", kClaudeSettings, 1) +
                         row("mine", "claude", "theirs", "{}", 2) +
                         row("dup", "claude", "second", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"   "}})", 3) +
                         row("bad", "claude", "", "not json", 4));
  // Row by row: the first "dup" is added, "mine" is skipped, the second "dup" counts as updated
  // and "bad" is added. Then "gone" and "cur" are removed, because they came from cc-switch and
  // are no longer in it.
  EXPECT_EQ(ok("import_cc_switch", {{"engine", "claude"}}), counts(2, 1, 1, 2));
  // gone's place goes to the last entry (bad), then cur's to the new last (dup).
  EXPECT_EQ(ids("claude"), (std::vector<std::string>{"bad", "mine", "dup", "other"}));
  auto s = section("claude");
  // The current provider was "cur". Its removal clears the choice instead of leaving an id that no
  // longer exists or picking another one.
  EXPECT_EQ(s.current, std::nullopt);
  EXPECT_EQ(s.find("mine")->dump(), R"({"name":"my own","baseUrl":"https://mine"})");
  // The second "dup" replaced the first as a whole: its blank token sets no key.
  EXPECT_EQ(s.find("dup")->dump(),
            R"({"name":"second","settingsConfig":{"env":{"ANTHROPIC_AUTH_TOKEN":"   "}},"source":"cc-switch","ccsId":"dup"})");
  // Settings that are not JSON become an empty object and the empty name is kept, so such a row is
  // still imported.
  EXPECT_EQ(s.find("bad")->dump(), R"({"name":"","settingsConfig":{},"source":"cc-switch","ccsId":"bad"})");

  // Unchanged data a second time: everything updated, nothing added or removed.
  EXPECT_EQ(ok("import_cc_switch", {{"engine", "claude"}}), counts(0, 3, 1, 0));
}

TEST_F(CcSwitch, RemovalMovesTheLastEntry) {
  for (auto id : {"A", "B", "C"}) put_provider("claude", id, {{"name", id}, {"source", "cc-switch"}});
  make_db(db_path(), row("B", "claude", "B", "{}", 1) + row("C", "claude", "C", "{}", 2));
  // B and C are updated where they stand, and only A is removed. C, the last entry, then fills A's
  // place, so A, B, C becomes C, B.
  EXPECT_EQ(ok("import_cc_switch", {{"engine", "claude"}}), counts(0, 2, 0, 1));
  EXPECT_EQ(ids("claude"), (std::vector<std::string>{"C", "B"}));
}

TEST_F(CcSwitch, RecordsPerEngine) {
  const std::string codex_settings = json({{"auth", {{"OPENAI_API_KEY", " sk-codex-secret "}}},
                                           {"config", "model = \"\"\n[model_providers.m]\nname = \"m\"\n"
                                                      "[model_providers.z]\nbase_url = \"https://z\"\n"
                                                      "[model_providers.a]\nbase_url = \"https://a\"\n"}})
                                         .dump();
  make_db(db_path(), row("c1", "claude", "Claude One", kClaudeSettings, 1) + row("x1", "codex", "Codex", codex_settings, 2) +
                         row("x2", "codex", "Broken", R"({"config":"not = [toml"})", 3) +
                         row("g1", "grokbuild", "Grok", R"({"env":{"GROK_API_KEY":"xai-secret","GROK_MODEL":"grok-4"}})", 4));
  // All four rows are added, including "x2", whose config text is not valid TOML. Such a row only
  // lacks the values that would have been read from it.
  EXPECT_EQ(ok("import_cc_switch", {{"engine", "all"}}), counts(4, 0, 0, 0));
  auto claude = *section("claude").find("c1");
  // The settings keep the spaces around the URL, while the derived baseUrl is trimmed.
  EXPECT_EQ(claude.dump(), R"({"name":"Claude One","settingsConfig":)" + kClaudeSettings +
                               R"(,"baseUrl":"https://relay.example/v1","apiKey":"sk-claude-secret","model":"opus",)"
                               R"("source":"cc-switch","ccsId":"c1"})");
  auto codex = section("codex");
  // The model is taken as written; the base URL from the first table in document order that has one.
  auto x1 = *codex.find("x1");
  EXPECT_EQ(x1["apiKey"], "sk-codex-secret");
  EXPECT_EQ(x1["model"], "");
  EXPECT_EQ(x1["baseUrl"], "https://z");
  std::vector<std::string> keys;
  for (auto& [k, v] : x1.items()) keys.push_back(k);
  // The derived members stand between the settings and the source. Their order differs by engine:
  // here the key comes first, while a claude record starts with baseUrl.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "settingsConfig", "apiKey", "model", "baseUrl", "source", "ccsId"}));
  EXPECT_FALSE(codex.find("x2")->contains("model"));
  auto g1 = *section("grok").find("g1");
  EXPECT_EQ(g1["apiKey"], "xai-secret");
  EXPECT_EQ(g1["model"], "grok-4");
  // The keys are sealed on disk like any other.
  auto stored = read_file(where_.config_json());
  for (auto secret : {"sk-claude-secret", "sk-codex-secret", "xai-secret"})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
}

TEST_F(CcSwitch, JsonFormAndPickedFiles) {
  put_provider("claude", "old", {{"name", "old"}, {"source", "cc-switch"}});
  // This record also comes from cc-switch, so it would be removed if a missing section were
  // treated like an empty one.
  put_provider("codex", "keep", {{"name", "keep"}, {"source", "cc-switch"}});
  // "apps.claude" without providers removes; "apps.codex" missing leaves codex alone.
  write_file(cc_dir() / "config.json", R"({"apps":{"claude":{}}})");
  EXPECT_EQ(ok("import_cc_switch", {{"engine", "all"}}), counts(0, 0, 0, 1));
  EXPECT_TRUE(ids("claude").empty());
  EXPECT_EQ(ids("codex"), std::vector<std::string>{"keep"});
  // The text is kept to show at the end that the imports from picked files leave it untouched.
  auto sync_before = read_file(sync_path());

  // A picked file: the extension decides the form, nothing is removed, the sync state stays.
  auto picked = root_ / "Export.JSON";
  // Of the four claude elements, the number 7 and the object with a numeric id are passed over
  // without being counted as skipped. For grok the object's keys are the ids, and even the value
  // "text" gives a record. That makes 2 + 2 = 4 added.
  write_file(picked, R"({"apps":{"claude":{"providers":[{"id":"p2","name":"two","icon":"i","iconColor":"#fff","settingsConfig":null},)"
                     R"(7,{"id":3},{"id":"p1"}]},"grokbuild":{"providers":{"z":{},"a":"text"}}}})");
  EXPECT_EQ(ok("import_cc_switch_from_path", {{"path", picked.string()}, {"engine", "all"}}), counts(4, 0, 0, 0));
  EXPECT_EQ(ids("claude"), (std::vector<std::string>{"p2", "p1"}));
  // A settingsConfig of null stays null and is not turned into an empty object, unlike the
  // database text that is not JSON.
  EXPECT_EQ(section("claude").find("p2")->dump(),
            R"({"name":"two","settingsConfig":null,"icon":"i","iconColor":"#fff","source":"cc-switch","ccsId":"p2"})");
  EXPECT_EQ(ids("grok"), (std::vector<std::string>{"z", "a"}));  // document order
  EXPECT_EQ(ids("codex"), std::vector<std::string>{"keep"});
  // A file without an extension is read as a database.
  auto no_ext = root_ / "export";
  make_db(no_ext, row("d1", "claude", "D", "{}", 1));
  EXPECT_EQ(ok("import_cc_switch_from_path", {{"path", no_ext.string()}, {"engine", "claude"}}), counts(1, 0, 0, 0));
  // "p2" and "p1" are not in this database, yet they stay, since an import from a picked file only
  // adds and updates.
  EXPECT_EQ(ids("claude"), (std::vector<std::string>{"p2", "p1", "d1"}));
  EXPECT_EQ(read_file(sync_path()), sync_before);
  auto not_json = root_ / "bad.json";
  write_file(not_json, "{");
  EXPECT_TRUE(call("import_cc_switch_from_path", {{"path", not_json.string()}, {"engine", "claude"}})["error"]
                  .get<std::string>()
                  .starts_with("parse cc-switch config: "));
}

TEST_F(CcSwitch, FailingSyncStopsTheImport) {
  // There is one row for each engine, so the checks below show how far the import got before it
  // stopped.
  make_db(db_path(), row("c1", "claude", "C", kClaudeSettings, 1) + row("x1", "codex", "X", "{}", 2) +
                         row("g1", "grokbuild", "G", "{}", 3));
  // The Codex file migration cannot read its marker: a folder stands in its place.
  fs::create_directories(where_.app_home / "provider-backups" / "codex" / "config.migrated");
  auto failed = call("import_cc_switch", {{"engine", "all"}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("read ")) << failed.dump();
  // The engines are handled one after another and nothing is rolled back: claude was stored before
  // codex failed, and grok was never reached.
  EXPECT_EQ(ids("claude"), std::vector<std::string>{"c1"});
  EXPECT_TRUE(ids("codex").empty());
  EXPECT_TRUE(ids("grok").empty());
  // Without a recorded hash the next check still reports the source as changed, so the import can
  // be tried again.
  EXPECT_FALSE(fs::exists(sync_path()));
  // The claude record was saved before the failure, and its key must be sealed on disk even though
  // the import did not finish.
  EXPECT_EQ(read_file(where_.config_json()).find("sk-claude-secret"), std::string::npos);
}
