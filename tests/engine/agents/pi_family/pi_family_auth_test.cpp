// The pi-family credential commands as the front end calls them: HOME and the
// agent folder variable point at temporary folders, pi's auth.json is a real
// file and omp's agent.db a real database made with the sqlite3 tool.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/bridge_desk.hpp"
#include "engine/agents/pi_family/auth.hpp"
#include "platform/env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using engine_test::Channel;
using engine_test::Desk;
using nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::write_file;

// Eight middle dots, each two bytes in UTF-8. The mask has this one length for a key of 10
// characters and for a longer one, so the dots do not tell how long the key is.
const std::string kDots = "\u00B7\u00B7\u00B7\u00B7\u00B7\u00B7\u00B7\u00B7";

// HOME (and the agent folder variable, when given) for this process while the
// test runs.
struct AgentEnv {
  // Without agent_dir the variable is unset on purpose, so a value in the shell that started the
  // tests cannot move the folders out of the temporary HOME.
  explicit AgentEnv(const fs::path& home, std::optional<fs::path> agent_dir = std::nullopt) {
    platform::env::set("HOME", home.string());
    if (agent_dir)
      platform::env::set("PI_CODING_AGENT_DIR", agent_dir->string());
    else
      platform::env::unset("PI_CODING_AGENT_DIR");
  }
  // Both variables are reset whichever way the constructor went. A copy of this object would reset
  // them when it dies, so PiDesk builds it in place with emplace.
  ~AgentEnv() {
    platform::env::reset("HOME");
    platform::env::reset("PI_CODING_AGENT_DIR");
  }
};

// The desk with its command channel, for one temporary HOME.
struct PiDesk {
  // Member order matters: channel takes port and token from desk, so desk must come first. On the
  // way out env goes before home, so the variables stop pointing at the scratch folder before that
  // folder's own object is destroyed.
  testing_support::ScratchDir home{"pi-family-home"};
  std::optional<AgentEnv> env;
  Desk desk;
  Channel channel{desk.bridge->port(), desk.bridge->token()};

  // Takes a flag and not a path, because the agent folder lies inside home, which the caller
  // cannot know before this object exists. The variables are set in this body, after desk and
  // channel are built, so they are in place before the first command.
  explicit PiDesk(bool agent_dir_variable = false) {
    if (agent_dir_variable)
      env.emplace(home.path(), home / "agent-dir");
    else
      env.emplace(home.path());
  }
  // With the variable set, this and omp_folder() name the same folder; the two engines then differ
  // just by file name, auth.json against agent.db.
  fs::path pi_folder() const { return env_dir() ? *env_dir() : home / ".pi/agent"; }
  fs::path omp_folder() const { return env_dir() ? *env_dir() : home / ".omp/agent"; }
  std::optional<fs::path> env_dir() const {
    // Read anew on each call, so the helpers follow the environment as it is now and not as it was
    // when the desk was built.
    auto v = platform::env::get("PI_CODING_AGENT_DIR");
    if (!v) return std::nullopt;
    return fs::path(*v);
  }
  ordered_json call(const std::string& cmd, const ordered_json& args) { return channel.call(cmd, args); }
  // The payload of a command that must succeed.
  ordered_json ok(const std::string& cmd, const ordered_json& args) {
    // EXPECT rather than ASSERT, since GoogleTest's fatal checks cannot be used in a function that
    // returns a value. After a failure the test goes on with whatever payload the answer holds.
    auto r = call(cmd, args);
    EXPECT_EQ(r["ok"], true) << cmd << " " << args.dump() << " -> " << r.dump();
    return r["payload"];
  }
  std::string error(const std::string& cmd, const ordered_json& args) {
    auto r = call(cmd, args);
    EXPECT_EQ(r["ok"], false) << cmd << " " << args.dump() << " -> " << r.dump();
    // An error that is not a string is returned as its JSON text, so the comparison in the test
    // fails with readable output instead of throwing.
    return r["error"].is_string() ? r["error"].get<std::string>() : r["error"].dump();
  }
  ordered_json list(const std::string& engine) { return ok("pi_family_auth_list", {{"engine", engine}}); }
  // Asks for a fresh listing each time, so it shows the store after the latest write. An id that
  // is not listed gives JSON null.
  ordered_json provider(const std::string& engine, const std::string& id) {
    auto listed = list(engine);
    for (auto& p : listed["providers"])
      if (p["id"] == id) return p;
    return nullptr;
  }
};

mode_t stat_mode_of(const fs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits and drops the file type: a regular file's 0100600 becomes 0600,
  // which can be compared with the plain octal values in the tests.
  return st.st_mode & 0777;
}

// Runs SQL through the sqlite3 tool; its standard output.
std::string auth_db_rows(const fs::path& db, const std::string& sql) {
  // The script lies beside the database, so that folder must exist before the call; the database
  // itself need not, as sqlite3 creates it. Feeding the SQL from a file spares it any shell
  // quoting, while the two paths must not contain a single quote.
  auto script = db.parent_path() / "script.sql";
  write_file(script, sql);
  std::string command = "sqlite3 '" + db.string() + "' < '" + script.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Standard error was merged into the output, so when sqlite3 exits with a failure its message is
  // printed here.
  EXPECT_EQ(::pclose(p), 0) << out;
  return out;
}

// identity_key and disabled_cause may be null and created_at has a default, so the inserts in
// these tests name just provider, type and data. The growing id records the order of insertion,
// which OmpStore reads back.
const char* kSchema =
    "CREATE TABLE auth_credentials (id INTEGER PRIMARY KEY AUTOINCREMENT, provider TEXT NOT NULL, "
    "credential_type TEXT NOT NULL, data TEXT NOT NULL, identity_key TEXT, disabled_cause TEXT, "
    "created_at INTEGER NOT NULL DEFAULT (unixepoch()));\n";

}  // namespace

TEST(PiFamilyCredentials, ListingsOfEmptyStoresAndTheEngineAndProviderChecks) {
  PiDesk d;
  auto pi = d.list("pi");
  // The path is reported even though nothing is there yet. ordered_json compares members in order,
  // so this checks their sequence too.
  EXPECT_EQ(pi["store"], (ordered_json{{"path", (d.home / ".pi/agent/auth.json").string()},
                                       {"kind", "authJson"},
                                       {"exists", false}}));
  ASSERT_EQ(pi["providers"].size(), 38u);
  auto table = engine::pi_family::known_providers();
  // Compares by position, so the listing must follow the order of known_providers() and not merely
  // hold the same ids.
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto& row = pi["providers"][i];
    EXPECT_EQ(row["id"], std::string(table[i].id));
    EXPECT_EQ(row["state"], "none");
    EXPECT_FALSE(row.contains("maskedKey"));
    EXPECT_FALSE(row.contains("keySource"));
  }
  // Comparing the text shows that a provider without a key leaves maskedKey and keySource out
  // altogether, while a missing variable name, as in the last row, is written as null.
  EXPECT_EQ(pi["providers"][0].dump(), R"({"id":"anthropic","envVar":"ANTHROPIC_API_KEY","state":"none"})");
  EXPECT_EQ(pi["providers"][37].dump(), R"({"id":"github-copilot","envVar":null,"state":"none"})");
  EXPECT_EQ(pi["oauthProviders"], ordered_json::array());

  auto omp = d.list("omp");
  EXPECT_EQ(omp["store"], (ordered_json{{"path", (d.home / ".omp/agent/agent.db").string()},
                                        {"kind", "sqlite"},
                                        {"exists", false}}));
  // With both stores empty the rows are equal: the provider table is shared, and the engine
  // changes just the store part of the answer.
  EXPECT_EQ(omp["providers"], pi["providers"]);

  for (auto cmd : {"pi_family_auth_list", "pi_family_models_config_read"})
    EXPECT_EQ(d.error(cmd, {{"engine", "codex"}}), "[PI_FAMILY_AUTH_ENGINE] unsupported engine: codex");
  EXPECT_EQ(d.error("pi_family_auth_set_api_key", {{"engine", "pi"}, {"providerId", "github-copilot"}, {"key", "k"}}),
            "[PI_FAMILY_AUTH_OAUTH_ONLY] github-copilot is OAuth-only; log in from the CLI instead");
  // Ids are matched with their case: the table has openai, so OpenAI is unknown.
  EXPECT_EQ(d.error("pi_family_auth_set_api_key", {{"engine", "pi"}, {"providerId", "OpenAI"}, {"key", "k"}}),
            "[PI_FAMILY_AUTH_UNKNOWN_PROVIDER] unknown provider: OpenAI");
  EXPECT_EQ(d.error("pi_family_auth_delete_credential", {{"engine", "omp"}, {"providerId", "nobody"}}),
            "[PI_FAMILY_AUTH_UNKNOWN_PROVIDER] unknown provider: nobody");
  // an argument that is not a string fails before the body runs
  EXPECT_NE(d.error("pi_family_auth_set_api_key", {{"engine", "pi"}, {"providerId", "openai"}, {"key", 5}}), "");
  // Neither the listings nor the refused writes may create the folder as a side effect.
  EXPECT_FALSE(fs::exists(d.home / ".pi"));
}

TEST(PiFamilyCredentials, TheAgentFolderVariableIsTakenAsItIs) {
  PiDesk d(true);
  const auto dir = d.home / "agent-dir";
  // The variable makes the folder independent of the engine, yet an unsupported engine must still
  // be refused.
  EXPECT_EQ(d.error("pi_family_auth_list", {{"engine", "codex"}}), "[PI_FAMILY_AUTH_ENGINE] unsupported engine: codex");
  d.ok("pi_family_auth_set_api_key", {{"engine", "pi"}, {"providerId", "openai"}, {"key", "sk-0123456789abcdefghij"}});
  EXPECT_TRUE(fs::exists(dir / "auth.json"));
  // The folder did not exist before the write. It is created for the owner alone, and so is the
  // file, because it holds keys in plain text.
  EXPECT_EQ(stat_mode_of(dir), 0700u);
  EXPECT_EQ(stat_mode_of(dir / "auth.json"), 0600u);
  EXPECT_EQ(d.list("omp")["store"]["path"], (dir / "agent.db").string());
  EXPECT_FALSE(fs::exists(d.home / ".pi"));
}

TEST(PiFamilyCredentials, KeysAsTheyAreStoredAndShown) {
  PiDesk d;
  // An empty masked marks a case that must fail, with stored_or_error as the message. An empty
  // stored_or_error beside a filled masked means the stored text is not compared.
  struct Case {
    std::string given;
    std::string stored_or_error;  // the key in auth.json, or the command's error
    std::string masked;
    std::string source;
  };
  // Up to 20 characters give dots alone; from 21 on, the first six and last four are shown. The
  // fourth key has 3 + 18 = 21 characters, so sk-abc and opqr stay visible. Keys starting with $
  // or ! are shown whole, as they name a variable or a command. Trimming comes before the checks:
  // a newline among spaces ends as an empty key, while one inside the text is an invalid key.
  const Case cases[] = {
      {"  sk-abcdefghijklmnopq  ", "sk-abcdefghijklmnopq", kDots, "literal"},  // 20 characters: dots alone
      {"0123456789", "0123456789", kDots, "literal"},
      {"0123456789a", "0123456789a", kDots, "literal"},
      {"sk-abcdefghijklmnopqr", "sk-abcdefghijklmnopqr", "sk-abc" + kDots + "opqr", "literal"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9xyz1",
       "", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9" + kDots + "xyz1", "literal"},  // counted in characters
      {"$K", "$K", "$K", "envRef"},
      {"!op", "!op", "!op", "command"},
      {"   ", "[PI_FAMILY_AUTH_EMPTY_KEY] API key must not be empty", "", ""},
      {" \n ", "[PI_FAMILY_AUTH_EMPTY_KEY] API key must not be empty", "", ""},
      {"ab\ncd", "[PI_FAMILY_AUTH_INVALID_KEY] API key must not contain newlines", "", ""},
      {"ab\rcd", "[PI_FAMILY_AUTH_INVALID_KEY] API key must not contain newlines", "", ""},
  };
  for (auto& c : cases) {
    for (std::string engine : {"pi", "omp"}) {
      // A key for omp needs an existing database with its table, so the first omp round makes one
      // and later rounds reuse it. For pi the command creates auth.json by itself.
      if (engine == "omp") {
        if (!fs::exists(d.omp_folder() / "agent.db")) {
          fs::create_directories(d.omp_folder());
          auth_db_rows(d.omp_folder() / "agent.db", kSchema);
        }
      }
      // The cases share one store, so each accepted key has to replace the one before it; the
      // listing below would otherwise still show the old mask.
      auto r = d.call("pi_family_auth_set_api_key", {{"engine", engine}, {"providerId", "openai"}, {"key", c.given}});
      if (c.masked.empty()) {
        EXPECT_EQ(r["error"], c.stored_or_error) << c.given;
        continue;
      }
      ASSERT_EQ(r["ok"], true) << r.dump();
      auto p = d.provider(engine, "openai");
      EXPECT_EQ(p["state"], "configured");
      EXPECT_EQ(p["maskedKey"], c.masked) << engine << " " << c.given;
      EXPECT_EQ(p["keySource"], c.source) << c.given;
      // Reads the file itself, because the mask of a short key is the same for any text and cannot
      // show whether the spaces were trimmed.
      if (engine == "pi" && !c.stored_or_error.empty()) {
        EXPECT_EQ(ordered_json::parse(read_file(d.pi_folder() / "auth.json"))["openai"]["key"], c.stored_or_error);
      }
    }
  }
}

TEST(PiFamilyCredentials, AuthJsonKeepsWhatItDoesNotKnowInPlace) {
  PiDesk d;
  const auto file = d.pi_folder() / "auth.json";
  fs::create_directories(d.pi_folder());
  // Holds what a rewrite could lose: a provider and a root member not in the table, an extra note
  // member, and an openai entry with key before type.
  write_file(file, R"({"zeta":{"type":"api_key","key":"z-key","note":"mine"},"extra":[1,2],)"
                   R"("anthropic":{"type":"oauth","refresh":"r","expires":1},"openai":{"key":"x","type":"api_key"}})");
  ::chmod(file.c_str(), 0640);

  auto listed = d.list("pi");
  EXPECT_TRUE(listed["store"]["exists"]);
  EXPECT_EQ(listed["oauthProviders"], (ordered_json{"anthropic"}));
  EXPECT_EQ(d.provider("pi", "openai")["maskedKey"], kDots);

  // An oauth entry becomes an api_key entry where it stood; a new one goes last.
  d.ok("pi_family_auth_set_api_key", {{"engine", "pi"}, {"providerId", "anthropic"}, {"key", "ak"}});
  d.ok("pi_family_auth_set_api_key", {{"engine", "pi"}, {"providerId", "xai"}, {"key", "xk"}});
  // The exact text fixes the form: two spaces of indent, a newline at the end and the members in
  // their old order. The former oauth entry has lost refresh and expires, so the entry was
  // replaced and not merged.
  EXPECT_EQ(read_file(file), R"({
  "zeta": {
    "type": "api_key",
    "key": "z-key",
    "note": "mine"
  },
  "extra": [
    1,
    2
  ],
  "anthropic": {
    "type": "api_key",
    "key": "ak"
  },
  "openai": {
    "key": "x",
    "type": "api_key"
  },
  "xai": {
    "type": "api_key",
    "key": "xk"
  }
}
)");
  // The mode was set to 0640 by hand, unlike the 0600 of a new file, so this tells a kept mode
  // from a freshly applied one.
  EXPECT_EQ(stat_mode_of(file), 0640u);

  // Deleting an entry moves the last one into its place; the others stay.
  d.ok("pi_family_auth_delete_credential", {{"engine", "pi"}, {"providerId", "anthropic"}});
  auto keys = [&] {
    std::vector<std::string> out;
    auto doc = ordered_json::parse(read_file(file));
    for (auto& [k, v] : doc.items()) out.push_back(k);
    return out;
  };
  // Before the deletion the order was zeta, extra, anthropic, openai, xai. The last entry, xai,
  // fills the third place that anthropic leaves, and openai stays fourth.
  EXPECT_EQ(keys(), (std::vector<std::string>{"zeta", "extra", "xai", "openai"}));
  // A provider without an entry still rewrites the file, in the same form.
  write_file(file, R"({"openai":{"type":"api_key","key":"a"},"xai":{"type":"api_key","key":"b"},"groq":{"type":"api_key","key":"c"}})");
  d.ok("pi_family_auth_delete_credential", {{"engine", "pi"}, {"providerId", "openai"}});
  // The same move with three entries: openai stood first, so groq, the last, takes its place ahead
  // of xai.
  EXPECT_EQ(keys(), (std::vector<std::string>{"groq", "xai"}));
  d.ok("pi_family_auth_delete_credential", {{"engine", "pi"}, {"providerId", "mistral"}});
  EXPECT_EQ(read_file(file).back(), '\n');
  EXPECT_EQ(keys(), (std::vector<std::string>{"groq", "xai"}));
  // The last entry itself is simply dropped.
  d.ok("pi_family_auth_delete_credential", {{"engine", "pi"}, {"providerId", "xai"}});
  EXPECT_EQ(keys(), (std::vector<std::string>{"groq"}));

  write_file(file, R"({"github-copilot":{"type":"oauth"}})");
  // Setting a key may replace an oauth entry, as above, but deleting one is refused and the
  // message points to the tool that owns the login.
  EXPECT_EQ(d.error("pi_family_auth_delete_credential", {{"engine", "pi"}, {"providerId", "github-copilot"}}),
            "[PI_FAMILY_AUTH_OAUTH_MANAGED] github-copilot is an OAuth credential managed by pi itself; run `pi "
            "/logout` in a terminal");

  // Corrupt files are refused and left as they are.
  for (std::string text : {"{\"a\": 1,}", "[1, 2]"}) {
    // The first text fails to parse because of its trailing comma. The second is valid JSON with
    // the wrong root, which has a message of its own.
    write_file(file, text);
    auto e = d.error("pi_family_auth_set_api_key", {{"engine", "pi"}, {"providerId", "xai"}, {"key", "k"}});
    if (text[0] == '[')
      EXPECT_EQ(e, "[PI_FAMILY_AUTH_CORRUPTED] " + file.string() + " root must be a JSON object");
    else
      EXPECT_TRUE(e.starts_with("[PI_FAMILY_AUTH_CORRUPTED] " + file.string() + " is not valid JSON: ")) << e;
    // Reading and writing report the same error, so the front end sees one message whichever
    // command meets the bad file first.
    EXPECT_EQ(d.error("pi_family_auth_list", {{"engine", "pi"}}), e);
    EXPECT_EQ(read_file(file), text);
  }

  fs::remove(file);
  // Deleting without a file succeeds and must not leave an empty auth.json behind.
  d.ok("pi_family_auth_delete_credential", {{"engine", "pi"}, {"providerId", "xai"}});
  EXPECT_FALSE(fs::exists(file));
}

TEST(PiFamilyCredentials, TheWriteFollowsNoLinkPlantedAtAPredictableTemporaryName) {
  PiDesk d;
  fs::create_directories(d.pi_folder());
  const auto victim = d.home / "victim.txt";
  write_file(victim, "untouched");
  // The name a fixed scheme of ".{name}.tmp-{pid}" would pick.
  const auto planted = d.pi_folder() / (".auth.json.tmp-" + std::to_string(::getpid()));
  fs::create_symlink(victim, planted);
  d.ok("pi_family_auth_set_api_key", {{"engine", "pi"}, {"providerId", "openai"}, {"key", "sk-new"}});
  EXPECT_EQ(read_file(victim), "untouched");
  // The link must also survive: the write neither replaced nor removed it, and the last check
  // shows that the key still reached auth.json.
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_EQ(stat_mode_of(d.pi_folder() / "auth.json"), 0600u);
  EXPECT_EQ(ordered_json::parse(read_file(d.pi_folder() / "auth.json"))["openai"]["key"], "sk-new");
}

TEST(PiFamilyCredentials, WriteFailuresCarryTheirStep) {
  testing_support::ScratchDir dir("pi-family-write");
  namespace pfa = engine::pi_family_auth;
  // A bare file name has an empty parent path, so there is no folder to create or to put a
  // temporary file in.
  EXPECT_EQ(pfa::write_file_atomic("auth.json", "x").error(), "[PI_FAMILY_AUTH_WRITE] path has no parent dir");
  write_file(dir / "file", "");
  // The parent chain runs through a regular file, so creating the folder sub fails before anything
  // is written.
  auto e = pfa::write_file_atomic(dir / "file" / "sub" / "auth.json", "x");
  EXPECT_TRUE(e.error().starts_with("[PI_FAMILY_AUTH_WRITE] create " + (dir / "file" / "sub").string() + ": "))
      << e.error();
  fs::create_directories(dir / "target.json");  // a folder where the file goes
  // A file cannot be renamed over a folder, so the steps before the rename succeed and this one
  // reports the error.
  e = pfa::write_file_atomic(dir / "target.json", "x");
  EXPECT_TRUE(e.error().starts_with("[PI_FAMILY_AUTH_WRITE] rename over " + (dir / "target.json").string() + ": "))
      << e.error();
  fs::create_directories(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0500);
  // Mode 0500 lets the folder be read but not written, which stops the temporary file from being
  // created. The mode is put back before the check, so that the scratch folder can be removed
  // whatever the result.
  e = pfa::write_file_atomic(dir / "ro" / "auth.json", "x");
  ::chmod((dir / "ro").c_str(), 0700);
  // Root is not held back by permission bits, so the write would succeed and there would be no
  // error to look at.
  if (::geteuid() != 0) {
    EXPECT_TRUE(e.error().starts_with("[PI_FAMILY_AUTH_WRITE] write tmp: ")) << e.error();
  }
  // After the failed rename no temporary file may remain beside target.json. The loop reads the
  // top level alone, not the subfolders.
  for (auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(PiFamilyCredentials, OmpStore) {
  PiDesk d;
  const auto db = d.omp_folder() / "agent.db";
  // Without agent.db a key cannot be set, and no empty store appears.
  EXPECT_EQ(d.error("pi_family_auth_set_api_key", {{"engine", "omp"}, {"providerId", "openai"}, {"key", "k"}}),
            "[PI_FAMILY_AUTH_DB_SCHEMA] auth_credentials table missing — run omp once to initialize its store");
  // SQLite creates a missing file by default when it opens one, so this shows that the refused
  // command left none.
  EXPECT_FALSE(fs::exists(db));
  EXPECT_EQ(d.list("omp")["store"]["exists"], false);
  d.ok("pi_family_auth_delete_credential", {{"engine", "omp"}, {"providerId", "openai"}});
  EXPECT_FALSE(fs::exists(db));

  fs::create_directories(d.omp_folder());
  auth_db_rows(db, "CREATE TABLE other (x);");
  // A database without the table is an error even for a listing, while a missing file counts as an
  // empty store.
  EXPECT_EQ(d.error("pi_family_auth_list", {{"engine", "omp"}}),
            "[PI_FAMILY_AUTH_DB_SCHEMA] auth_credentials table missing — run omp once to initialize its store");
  fs::remove(db);

  // Each row is a case: two openai keys, where the later one counts; two github-copilot logins,
  // listed once; data that is not JSON; JSON without a key; a disabled row; mistral with both a
  // key and a login; xai with a login alone; and a credential type that is neither.
  auth_db_rows(db, std::string(kSchema) +
                 "INSERT INTO auth_credentials (provider, credential_type, data) VALUES "
                 "('openai', 'api_key', '{\"key\":\"sk-first-000000000000000\"}'),"
                 "('github-copilot', 'oauth', '{\"access\":\"a\"}'),"
                 "('openai', 'api_key', '{\"key\":\"sk-later-111111111111wxyz\"}'),"
                 "('deepseek', 'api_key', 'not json'),"
                 "('groq', 'api_key', '{\"token\":\"no key member\"}'),"
                 "('anthropic', 'api_key', '{\"key\":\"sk-disabled-0000000000000\"}'),"
                 "('mistral', 'api_key', '{\"key\":\"$MISTRAL\"}'),"
                 "('mistral', 'oauth', '{}'),"
                 "('xai', 'oauth', '{}'),"
                 "('github-copilot', 'oauth', '{\"access\":\"b\"}'),"
                 "('zai', 'session', '{\"key\":\"ignored\"}');"
                 "UPDATE auth_credentials SET disabled_cause = 'revoked' WHERE provider = 'anthropic';");
  auto listed = d.list("omp");
  EXPECT_EQ(listed["store"]["exists"], true);
  EXPECT_EQ(listed["oauthProviders"], (ordered_json{"github-copilot", "mistral", "xai"}));
  std::map<std::string, ordered_json> by_id;
  for (auto& p : listed["providers"]) by_id[p["id"]] = p;
  // The mask comes from sk-later-111111111111wxyz, the row with the higher id; the first row would
  // have shown sk-fir and 0000.
  EXPECT_EQ(by_id["openai"]["maskedKey"], "sk-lat" + kDots + "wxyz");
  EXPECT_EQ(by_id["mistral"]["keySource"], "envRef");
  // Unusable rows count as no key and do not make the whole listing fail. An oauth login alone
  // also leaves the state at none.
  for (auto id : {"deepseek", "groq", "anthropic", "zai", "xai"}) EXPECT_EQ(by_id[id]["state"], "none") << id;

  EXPECT_EQ(d.error("pi_family_auth_delete_credential", {{"engine", "omp"}, {"providerId", "xai"}}),
            "[PI_FAMILY_AUTH_OAUTH_MANAGED] xai is an OAuth credential managed by omp itself; run `omp auth-broker "
            "logout xai` in a terminal");
  // Unlike xai, mistral has a key beside its login, so the deletion succeeds and takes the api_key
  // row while the oauth row stays.
  d.ok("pi_family_auth_delete_credential", {{"engine", "omp"}, {"providerId", "mistral"}});
  EXPECT_EQ(auth_db_rows(db, "SELECT credential_type FROM auth_credentials WHERE provider = 'mistral';"), "oauth\n");
  d.ok("pi_family_auth_delete_credential", {{"engine", "omp"}, {"providerId", "cerebras"}});

  d.ok("pi_family_auth_set_api_key", {{"engine", "omp"}, {"providerId", "openai"}, {"key", " sk-set "}});
  // The tool prints one line per row with | between columns. A single line proves that the new key
  // replaced both old openai rows, and the 1 that identity_key was left null.
  EXPECT_EQ(auth_db_rows(db, "SELECT data, identity_key IS NULL FROM auth_credentials WHERE provider = 'openai';"),
            "{\"key\":\"sk-set\"}|1\n");

  // A failing INSERT leaves the key that was there.
  auth_db_rows(db, "CREATE TRIGGER refuse BEFORE INSERT ON auth_credentials BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The trigger aborts the insert. Removing the old row and adding the new one must succeed or
  // fail together, or openai would be left with no key.
  auto e = d.error("pi_family_auth_set_api_key", {{"engine", "omp"}, {"providerId", "openai"}, {"key", "sk-other"}});
  EXPECT_TRUE(e.starts_with("[PI_FAMILY_AUTH_DB] insert key: ")) << e;
  EXPECT_EQ(auth_db_rows(db, "SELECT data FROM auth_credentials WHERE provider = 'openai';"), "{\"key\":\"sk-set\"}\n");
  auth_db_rows(db, "DROP TRIGGER refuse;");

  // A lock another process holds for a moment is waited out.
  auto script = d.home / "hold.sql";
  // BEGIN IMMEDIATE takes the write lock at once. The printed line tells the test that the lock is
  // held, and the sleep keeps it for about a second before the commit.
  write_file(script, "BEGIN IMMEDIATE;\nINSERT INTO auth_credentials (provider, credential_type, data) VALUES "
                     "('nvidia', 'api_key', '{\"key\":\"n\"}');\n.print locked\n.system sleep 1\nCOMMIT;\n");
  // unbuffered, so the line arrives while the lock is held
  std::string command = "stdbuf -o0 sqlite3 '" + db.string() + "' < '" + script.string() + "'";
  FILE* holder = ::popen(command.c_str(), "r");
  char line[64] = {};
  // Blocks until the line arrives, so the command below starts while the other process still holds
  // the lock.
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  EXPECT_STREQ(line, "locked\n");
  d.ok("pi_family_auth_set_api_key", {{"engine", "omp"}, {"providerId", "groq"}, {"key", "gk"}});
  // Waits for the other process to end, so its commit is done before the rows are read.
  EXPECT_EQ(::pclose(holder), 0);
  // nvidia was inserted under the lock and groq had to wait for it, so the ids follow in that
  // order.
  EXPECT_EQ(auth_db_rows(db, "SELECT provider FROM auth_credentials WHERE provider IN ('nvidia','groq') ORDER BY id;"),
            "nvidia\ngroq\n");
}
