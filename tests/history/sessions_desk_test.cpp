// The session list, metadata and archive commands of the running desktop, over
// rows seeded with the sqlite3 tool, with the events they announce.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace {

using ojson = nlohmann::ordered_json;
using testing_support::BridgePage;
using testing_support::DeskProcess;
using testing_support::ScratchDir;

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    info = desk.wait_ready();
    ASSERT_TRUE(info) << desk.stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
    std::filesystem::create_directories(workspace);
    // The start-up pass may still be running: once it has recorded what it
    // saw, it has read the workspaces, so it cannot take the one registered
    // below and leave the registration's own pass to run on into the test.
    // A command that reads app.db first: the file may not be there before.
    call("list_workspaces");
    for (int i = 0; i < 1500 && sqlite("SELECT count(*) FROM meta WHERE key = 'stat_signature';") != "1\n"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The registration starts a scan pass, which announces sessions://changed.
    // A dangling Claude transcript of the workspace makes that pass (and only
    // it: the start-up pass knew no workspace) report one candidate, so its
    // end is seen and no pass runs on into the test.
    std::string folder;
    for (char c : workspace.string()) folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    auto projects = home / ".claude" / "projects" / folder;
    std::filesystem::create_directories(projects);
    std::filesystem::create_symlink(home / "no-such-transcript", projects / "dangling.jsonl");
    // The pass's events may come before the answer or after it.
    page->invoke(0, "add_workspace", {{"path", workspace.string()}});
    bool answered = false, scanned = false;
    while (!answered || !scanned) {
      ojson f = ojson::parse(page->read_text(30));
      if (f["type"] == "response" && f["id"] == 0) {
        ASSERT_EQ(f["ok"], true) << f.dump();
        answered = true;
      }
      if (f["type"] == "event" && f.value("name", "") == "scan://progress" && f["payload"]["total"] == 1 &&
          f["payload"]["finished"] == true)
        scanned = true;
    }
    changes = 0;
  }

  // Runs statements with the sqlite3 tool on the running program's app.db; answers its output.
  std::string sqlite(const std::string& statements) {
    return testing_support::sqlite_script(desk.app_home() / "app.db", statements, home.path());
  }

  // The response frame, its payload read with member order kept; counts the
  // sessions://changed events that came before it.
  ojson call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    static int next = 1;
    int id = next++;
    page->invoke(id, cmd, args);
    for (;;) {
      ojson f = ojson::parse(page->read_text(30));
      if (f["type"] == "event" && f.value("name", "") == "sessions://changed") ++changes;
      if (f["type"] == "response" && f["id"] == id) return f;
    }
  }
  ojson ok(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = call(cmd, args);
    EXPECT_EQ(r["ok"], true) << cmd << ": " << r.dump();
    return r["payload"];
  }
  std::string fails(const std::string& cmd, const nlohmann::json& args) {
    auto r = call(cmd, args);
    EXPECT_EQ(r["ok"], false) << cmd << ": " << r.dump();
    return r.value("error", ojson("")).is_string() ? r["error"].get<std::string>() : r.dump();
  }
  // Events that a command emits are sent before its answer; a second call makes
  // sure nothing of the first is still on its way.
  int changes_after(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    changes = 0;
    call(cmd, args);
    call("list_workspaces");
    return changes;
  }

  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (auto& s : ok("list_sessions")) ids.push_back(s["sessionId"]);
    return ids;
  }

  std::string insert(const std::string& id, const std::string& updated_at, int pinned = 0,
                     const std::string& file_size = "100") {
    return fmt::format(
        "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, title, "
        "preview, created_at, updated_at, message_count, pinned) VALUES('codex', '{0}', '{1}', '{1}/{0}.jsonl', "
        "{2}, 7, 'title {0}', 'preview {0}', 1, {3}, 4, {4});",
        id, workspace.string(), file_size, updated_at, pinned);
  }

  ScratchDir home{"hist"};
  std::filesystem::path workspace = home / "project";
  DeskProcess desk{home.path()};
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<BridgePage> page;
  int changes = 0;
};

TEST_F(Sessions, ListOrderRecordsArchiveAndSkippedRows) {
  EXPECT_EQ(ok("list_sessions"), ojson::array());

  sqlite(insert("five", "5") + insert("none", "NULL") + insert("negative", "-1") +
         insert("pinned-older", "3", 1) + insert("newer", "10") + insert("bad-size", "8", 0, "'abc'") +
         "UPDATE sessions SET custom_title='mine' WHERE session_id='pinned-older';"
         "INSERT INTO session_models VALUES('codex', 'pinned-older', 'gpt-5', 1);"
         "INSERT INTO session_efforts VALUES('codex', 'pinned-older', 'high', 1);"
         "INSERT INTO session_providers VALUES('codex', 'pinned-older', 'prov', 1);");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"newer", "five", "pinned-older", "none", "negative"}));
  auto err = desk.stderr_text();
  std::size_t skips = 0;
  for (auto at = err.find("[history] skipping undecodable row: "); at != std::string::npos;
       at = err.find("[history] skipping undecodable row: ", at + 1))
    ++skips;
  EXPECT_EQ(skips, 1u) << err;
  EXPECT_NE(err.find("[history] skipping undecodable row: Invalid column type Text for column file_size"),
            std::string::npos)
      << err;

  ojson record;
  for (auto& s : ok("list_sessions"))
    if (s["sessionId"] == "pinned-older") record = s;
  const std::string ws = workspace.string();
  EXPECT_EQ(record.dump(),
            ojson({{"engine", "codex"}, {"sessionId", "pinned-older"}, {"workspacePath", ws},
                   {"filePath", ws + "/pinned-older.jsonl"}, {"fileSize", 100}, {"fileMtimeMs", 7},
                   {"title", "title pinned-older"}, {"preview", "preview pinned-older"}, {"createdAt", 1},
                   {"updatedAt", 3}, {"messageCount", 4}, {"pinned", true}, {"customTitle", "mine"},
                   {"model", "gpt-5"}, {"effort", "high"}, {"provider", "prov"}})
                .dump());

  // Archived: gone from the list, first among the archived; restored: back with its metadata.
  ok("archive_session", {{"session", nlohmann::json::parse(record.dump())}});
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"newer", "five", "none", "negative"}));
  ok("archive_session", {{"session", {{"engine", "codex"}, {"sessionId", "five"}, {"workspacePath", ws},
                                      {"filePath", ""}, {"fileSize", 0}, {"fileMtimeMs", 0}, {"title", ""},
                                      {"preview", ""}, {"messageCount", 0}, {"pinned", false}}}});
  sqlite("UPDATE session_archives SET archived_at = 1 WHERE session_id='five';");
  auto archived = ok("list_archived_sessions");
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_EQ(archived[0].dump(), record.dump());
  EXPECT_EQ(archived[1]["sessionId"], "five");
  ok("restore_session", {{"engine", "codex"}, {"sessionId", "pinned-older"}});
  ok("restore_session", {{"engine", "codex"}, {"sessionId", "five"}});
  for (auto& s : ok("list_sessions")) {
    if (s["sessionId"] == "pinned-older") {
      EXPECT_EQ(s.dump(), record.dump());
    }
  }
  EXPECT_EQ(listed_ids().size(), 5u);
  EXPECT_EQ(ok("list_archived_sessions"), ojson::array());
}

TEST_F(Sessions, MetadataCommandsAndTheirEvents) {
  const nlohmann::json key = {{"engine", "codex"}, {"sessionId", "s1"}};
  auto with = [&](const char* k, nlohmann::json v) {
    auto a = key;
    a[k] = v;
    return a;
  };
  // Without a row: still answered null and announced.
  EXPECT_EQ(changes_after("pin_session", with("pinned", true)), 1);
  EXPECT_EQ(changes_after("rename_session", with("title", "x")), 1);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{});

  sqlite(insert("s1", "1"));
  ok("pin_session", with("pinned", true));
  ok("rename_session", with("title", "  my words \u3000"));
  auto s = ok("list_sessions")[0];
  EXPECT_EQ(s["pinned"], true);
  EXPECT_EQ(s["customTitle"], "my words");
  ok("rename_session", with("title", "   "));
  ok("pin_session", with("pinned", false));
  s = ok("list_sessions")[0];
  EXPECT_EQ(s["customTitle"], nullptr);
  EXPECT_EQ(s["pinned"], false);

  // Remember: only a stored value is announced; the value is kept as sent.
  EXPECT_EQ(changes_after("remember_session_model", with("model", " \t")), 0);
  EXPECT_EQ(changes_after("remember_session_model", with("model", " gpt x ")), 1);
  EXPECT_EQ(changes_after("remember_session_effort", with("effort", "low")), 1);
  EXPECT_EQ(changes_after("remember_session_effort", with("effort", "high")), 1);
  EXPECT_EQ(changes_after("remember_session_provider", with("providerId", "")), 0);
  s = ok("list_sessions")[0];
  EXPECT_EQ(s["model"], " gpt x ");
  EXPECT_EQ(s["effort"], "high");
  EXPECT_EQ(sqlite("SELECT count(*) FROM session_efforts;"), "1\n");
  ok("remember_session_model", {{"engine", ""}, {"sessionId", ""}, {"model", "m"}});
  EXPECT_EQ(sqlite("SELECT quote(engine), quote(session_id), model FROM session_models WHERE engine='';"),
            "''|''|m\n");

  // Archive and restore announce on success, also for a session that is not archived.
  nlohmann::json meta = nlohmann::json::parse(ok("list_sessions")[0].dump());
  EXPECT_EQ(changes_after("archive_session", {{"session", meta}}), 1);
  EXPECT_EQ(changes_after("restore_session", key), 1);
  EXPECT_EQ(changes_after("restore_session", key), 1);

  // A failing statement answers the database's text and announces nothing.
  sqlite("ALTER TABLE sessions RENAME TO sessions_away; ALTER TABLE session_models RENAME TO models_away;"
         "ALTER TABLE session_archives RENAME TO archives_away;");
  changes = 0;
  EXPECT_EQ(fails("list_sessions", {}), "no such table: sessions");
  EXPECT_EQ(fails("pin_session", with("pinned", true)), "no such table: sessions");
  EXPECT_EQ(fails("rename_session", with("title", "t")), "no such table: sessions");
  EXPECT_EQ(fails("remember_session_model", with("model", "m")), "no such table: session_models");
  EXPECT_EQ(fails("archive_session", {{"session", meta}}), "no such table: session_archives");
  EXPECT_EQ(fails("restore_session", key), "no such table: session_archives");
  EXPECT_EQ(fails("list_archived_sessions", {}), "no such table: session_archives");
  call("list_workspaces");
  EXPECT_EQ(changes, 0);
}

TEST_F(Sessions, ProviderChecks) {
  struct Case {
    std::string engine, session, provider;
    std::string error;  // empty: stored (or, for a blank provider, answered null)
    bool stored;
  };
  const std::string letters128(128, 'p');
  const Case cases[] = {
      {"", "s", "   ", "", false},
      {std::string(64, 'e'), "s", "p1", "", true},
      {std::string(65, 'e'), "s", "p1", "invalid engine", false},
      {" ", "s", "p1", "invalid engine", false},
      {"codex", std::string(256, 's'), "p2", "", true},
      {"codex", std::string(257, 's'), "p2", "invalid session id", false},
      {"codex", "\u3000", "p2", "invalid session id", false},
      {"codex", "s3", letters128, "", true},
      {"codex", "s3", letters128 + "p", "invalid provider id", false},
      {"codex", "s3", "a b", "invalid provider id", false},
      {"codex", "s3", "a/b", "invalid provider id", false},
      {"codex", "s3", "\u00e9", "invalid provider id", false},
      {"codex", "s4", "Az-09._", "", true},
  };
  for (const auto& c : cases) {
    sqlite("DELETE FROM session_providers;");
    changes = 0;
    auto r = call("remember_session_provider", {{"engine", c.engine}, {"sessionId", c.session}, {"providerId", c.provider}});
    call("list_workspaces");
    std::string label = c.engine.substr(0, 8) + "/" + c.session.substr(0, 8) + "/" + c.provider.substr(0, 8);
    if (c.error.empty()) {
      EXPECT_EQ(r["ok"], true) << label << r.dump();
      EXPECT_EQ(r["payload"], nullptr) << label;
    } else {
      EXPECT_EQ(r["error"], c.error) << label;
    }
    auto rows = sqlite("SELECT engine || '|' || session_id || '|' || provider_id FROM session_providers;");
    EXPECT_EQ(rows, c.stored ? c.engine + "|" + c.session + "|" + c.provider + "\n" : "") << label;
    EXPECT_EQ(changes, c.stored ? 1 : 0) << label;
  }
}

TEST_F(Sessions, Archives) {
  const std::string ws = workspace.string();
  auto meta = [&](const std::string& id, const std::string& title) {
    return nlohmann::json{{"engine", "codex"}, {"sessionId", id}, {"workspacePath", ws}, {"filePath", "/f"},
                          {"fileSize", 1}, {"fileMtimeMs", 2}, {"title", title}, {"preview", ""},
                          {"createdAt", nullptr}, {"updatedAt", nullptr}, {"messageCount", 0}, {"pinned", false},
                          {"customTitle", nullptr}, {"model", nullptr}, {"effort", nullptr}, {"provider", nullptr}};
  };
  // Twice: one row, the second snapshot.
  ok("archive_session", {{"session", meta("a", "first")}});
  ok("archive_session", {{"session", meta("a", "second")}});
  EXPECT_EQ(sqlite("SELECT count(*), json_extract(snapshot_json, '$.title') FROM session_archives;"), "1|second\n");

  // Blank keys are refused; a padded id is stored as sent.
  auto blank = meta("b", "");
  blank["workspacePath"] = "   ";
  changes = 0;
  EXPECT_EQ(fails("archive_session", {{"session", blank}}),
            "archive_session: engine, sessionId and workspacePath are required");
  EXPECT_EQ(changes, 0);
  ok("archive_session", {{"session", meta("  padded ", "p")}});
  EXPECT_EQ(sqlite("SELECT quote(session_id) FROM session_archives ORDER BY rowid;"),
            "'a'\n'  padded '\n");

  // A remote session without a sessions row: archived, listed with its remote keys, restored.
  auto remote = meta("r", "remote one");
  remote["remote"] = true;
  remote["remotePath"] = "/home/u/.codex/r.jsonl";
  ok("archive_session", {{"session", remote}});
  auto listed = ok("list_archived_sessions");
  ASSERT_EQ(listed.size(), 3u);
  ojson listed_remote;
  for (auto& m : listed)
    if (m["sessionId"] == "r") listed_remote = m;
  EXPECT_EQ(listed_remote["remote"], true);
  EXPECT_EQ(listed_remote["remotePath"], "/home/u/.codex/r.jsonl");
  ok("restore_session", {{"engine", "codex"}, {"sessionId", "r"}});
  EXPECT_EQ(ok("list_archived_sessions").size(), 2u);

  // Snapshots planted with sqlite3: a corrupt one, one with a repeated key and a blob are skipped.
  sqlite("INSERT INTO session_archives VALUES('codex', 'corrupt', '/w', '{not json', 99999999999999);"
         "INSERT INTO session_archives VALUES('codex', 'twice', '/w', '" +
         meta("twice", "one").dump().insert(1, "\"title\":\"zero\",") + "', 99999999999998);"
         "INSERT INTO session_archives VALUES('codex', 'blob', '/w', X'7B7D', 99999999999997);");
  listed = ok("list_archived_sessions");
  ASSERT_EQ(listed.size(), 2u);
  auto err = desk.stderr_text();
  std::vector<std::string> skipped;
  for (std::size_t at = err.find("[history] skipping "); at != std::string::npos; at = err.find("[history] skipping ", at + 1))
    skipped.push_back(err.substr(at, err.find('\n', at) - at));
  ASSERT_EQ(skipped.size(), 3u) << err;
  EXPECT_TRUE(skipped[0].starts_with("[history] skipping corrupt archive snapshot: ")) << skipped[0];
  EXPECT_TRUE(skipped[1].starts_with("[history] skipping corrupt archive snapshot: duplicate field `title`"))
      << skipped[1];
  EXPECT_EQ(skipped[2], "[history] skipping unreadable archive row: Invalid column type Blob for column snapshot_json");

  // The record inside the argument follows the record's rules.
  auto no_pin = meta("c", "");
  no_pin.erase("pinned");
  EXPECT_EQ(fails("archive_session", {{"session", no_pin}}).rfind("invalid args `session` for command `archive_session`: missing field `pinned`", 0), 0u);
  EXPECT_EQ(fails("archive_session", {{"session", "codex"}}),
            "invalid args `session` for command `archive_session`: invalid type: string \"codex\", expected struct SessionMeta");
  // A field of the wrong type is told as the remote channel tells it: the
  // command's key names the place, the field inside goes unnamed.
  auto bad_title = meta("c", "");
  bad_title["title"] = 5;
  EXPECT_EQ(fails("archive_session", {{"session", bad_title}}),
            "invalid args `session` for command `archive_session`: invalid type: integer `5`, expected a string");
}

}  // namespace
