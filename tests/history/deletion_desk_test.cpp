// Session deletion through the running desktop, over a HOME of every agent's
// layout: which files each engine's rule removes, the rows that go with them
// (read back with the sqlite3 tool), the refusals that keep them, and real
// removal failures.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/discovery.hpp"
#include "platform/process.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/history_home.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::BridgePage;
using testing_support::DeskProcess;
using testing_support::HistoryHome;
using testing_support::ScopedHistoryEnvironment;
using testing_support::ScratchDir;

// Every byte but letters and digits percent-encoded, as Grok names its folders.
std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += std::isalnum(c) ? std::string(1, char(c)) : fmt::format("%{:02X}", c);
  return out;
}

class Deletion : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(ws); }

  // Starts the desktop (through `launcher` when given), registers the
  // workspace and waits for the pass over everything laid out so far.
  void start(std::vector<std::string> launcher = {}) {
    std::size_t total = 0;
    {
      ScopedHistoryEnvironment env(h);
      total = history::discovery::discover_sessions({ws.string()}).size();
    }
    ASSERT_GT(total, 0u);
    desk = std::make_unique<DeskProcess>(dir.path(), std::map<std::string, std::string>{}, std::move(launcher));
    auto info = desk->wait_ready();
    ASSERT_TRUE(info) << desk->stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
    ASSERT_EQ(page->call("add_workspace", {{"path", ws.string()}})["ok"], true);
    // The start-up pass knew no workspace, so the first pass reporting every
    // candidate is the one that wrote their rows.
    auto finished = [&](const json& f) {
      return f["type"] == "event" && f.value("name", "") == "scan://progress" && f["payload"]["total"] == total &&
             f["payload"]["finished"] == true;
    };
    bool seen = false;
    for (auto& e : page->events) seen |= finished(e);
    while (!seen) seen = finished(page->read(60));
    page->events.clear();
  }

  // Runs statements with the sqlite3 tool on `db` (app.db by default); answers its output.
  std::string sqlite(const std::string& statements, fs::path db = {}) {
    if (db.empty()) db = desk->app_home() / "app.db";
    return testing_support::sqlite_script(db, statements, dir.path());
  }

  static std::string q(const std::string& text) { return HistoryHome::quote(text); }

  // A sessions row written by hand; `file_path` is SQL (so a locator can use char(31)).
  void seed_row(const std::string& engine, const std::string& id, const std::string& file_path_sql) {
    sqlite(fmt::format("INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, "
                       "file_mtime_ms) VALUES({}, {}, {}, {}, 1, 1);",
                       q(engine), q(id), q(ws.string()), file_path_sql));
  }

  // A row in each of the other five tables and a plan review.
  void seed_extras(const std::string& engine, const std::string& id) {
    std::string e = q(engine), i = q(id), w = q(ws.string());
    sqlite(fmt::format(
        "INSERT OR REPLACE INTO accepted_internal_frames VALUES({0}, {1}, 'h1', {2});\n"
        "INSERT OR REPLACE INTO session_models VALUES({0}, {1}, 'm-1', 1);\n"
        "INSERT OR REPLACE INTO session_efforts VALUES({0}, {1}, 'high', 1);\n"
        "INSERT OR REPLACE INTO session_providers VALUES({0}, {1}, 'p-1', 1);\n"
        "INSERT OR REPLACE INTO session_archives VALUES({0}, {1}, {2}, '{{}}', 1);\n"
        "INSERT OR REPLACE INTO plan_reviews(plan_id, engine, session_id, workspace_path, revision, content, "
        "content_hash, review_kind, status, created_at, updated_at) VALUES('plan-' || {0} || '-' || {1}, {0}, {1}, "
        "{2}, 1, 'c', 'h', 'plan', 'awaiting_review', 1, 1);",
        e, i, w));
  }

  // Rows of the session in sessions, the five other tables, plan_reviews,
  // session_messages and fts_state.
  std::string rows(const std::string& engine, const std::string& id) {
    std::string where = fmt::format("WHERE engine={} AND session_id={}", q(engine), q(id));
    std::string select = "SELECT ";
    const char* tables[] = {"sessions",          "accepted_internal_frames", "session_models",
                            "session_efforts",   "session_providers",        "session_archives",
                            "plan_reviews",      "session_messages",         "fts_state"};
    for (auto* t : tables) select += fmt::format("{}(SELECT COUNT(*) FROM {} {})", select.size() > 7 ? " || ' ' || " : "", t, where);
    auto out = sqlite(select + ";");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The counts of `rows` while every seeded row is there (the index pass may
  // or may not have written messages yet, so those two are left out).
  std::string kept_rows(const std::string& engine, const std::string& id) {
    auto all = rows(engine, id);
    return all.substr(0, 13);
  }
  static constexpr const char* all_kept = "1 1 1 1 1 1 1";
  static constexpr const char* none = "0 0 0 0 0 0 0 0 0";

  // The answer of delete_session: "null" or the failure text; `changes` counts
  // the sessions://changed events it announced, `progress` the scan://progress ones.
  std::string remove(const std::string& engine, const std::string& id) {
    page->events.clear();
    auto r = page->call("delete_session", {{"engine", engine}, {"sessionId", id}});
    page->call("list_workspaces");  // nothing of the deletion is still on its way
    changes = progress = 0;
    for (auto& e : page->events) {
      changes += e.value("name", "") == "sessions://changed";
      progress += e.value("name", "") == "scan://progress";
    }
    page->events.clear();
    if (r["ok"] == true) return r["payload"].dump();
    return r["error"].is_string() ? r["error"].get<std::string>() : r.dump();
  }

  // Every file and folder under HOME (folders end in "/"), the desktop's own left
  // out, and npm's: the programs the desktop looks up at launch run npm, which
  // writes and prunes its own logs there meanwhile.
  std::set<std::string> tree() {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(h.home(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string rel = fs::relative(it->path(), h.home()).string();
      if ((rel.starts_with(".orvane-desk") && !rel.starts_with(".orvane-desk/codex-home")) ||
          rel.starts_with("desk.") || rel.starts_with("seed.") || rel.starts_with(".config") ||
          rel.starts_with(".npm"))
        continue;
      out.insert(rel + (it->is_directory() && !it->is_symlink() ? "/" : ""));
    }
    return out;
  }
  static std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    for (auto& x : a)
      if (!b.contains(x)) out.insert(x);
    return out;
  }
  std::string rel(const fs::path& path) const { return fs::relative(path, h.home()).string(); }

  ScratchDir dir{"delete"};
  HistoryHome h{dir.path()};
  fs::path ws = dir / "project";
  std::unique_ptr<DeskProcess> desk;
  std::unique_ptr<BridgePage> page;
  int changes = 0, progress = 0;
};

// ---- what each engine's rule removes

TEST_F(Deletion, EachEngineRemovesExactlyItsOwnFilesAndRows) {
  const std::string w = ws.string();
  auto claude = h.claude(w, "c1");
  h.claude(w, "c2");
  h.file(rel(claude.parent_path() / "c1" / "tool-results" / "out.txt"), "x");
  h.file(rel(claude.parent_path() / "notes.txt"), "x");
  auto qoder = h.qoder(w, "q1", false);
  h.qoder(w, "q2", false);
  auto codex = h.file(".orvane-desk/codex-home/sessions/2026/01/02/rollout-x1.jsonl", HistoryHome::codex_transcript("x1", w));
  h.file(".orvane-desk/codex-home/sessions/2026/01/02/rollout-x2.jsonl", HistoryHome::codex_transcript("x2", w));
  auto pi = h.file(".pi/agent/sessions/--w--/p1.jsonl", HistoryHome::pi_transcript("p1", w));
  h.file(".pi/agent/sessions/--w--/p2.jsonl", HistoryHome::pi_transcript("p2", w));
  auto omp = h.file(".omp/agent/sessions/--w--/o1.jsonl", HistoryHome::pi_transcript("o1", w));
  h.file(".omp/agent/sessions/--w--/o2.jsonl", HistoryHome::pi_transcript("o2", w));
  const std::string agy = ".gemini/antigravity-cli";
  h.database(agy + "/conversation_summaries.db", "agy_summaries",
             "INSERT INTO conversation_summaries(conversation_id, workspace_uris) VALUES ('a1', " +
                 q("[\"file://" + w + "\"]") + "), ('a2', " + q("[\"file://" + w + "\"]") + ");");
  auto agy1 = h.database(agy + "/conversations/a1.db", "agy_conversation", "");
  h.database(agy + "/conversations/a2.db", "agy_conversation", "");

  auto kimi = h.kimi_session(".kimi/sessions/k1");
  h.file(".kimi/sessions/k1/context.jsonl", "{}\n");
  h.kimi_session(".kimi/sessions/k2");
  h.kimi_index(".kimi", {json({{"workDir", w}, {"sessionId", "k1"}, {"sessionDir", (h.home() / ".kimi/sessions/k1").string()}}).dump(),
                         json({{"workDir", w}, {"sessionId", "k2"}, {"sessionDir", (h.home() / ".kimi/sessions/k2").string()}}).dump()});
  auto grok = h.grok(percent_encoded(w), "g1");
  h.file(rel(grok.parent_path() / "settings.json"), "{}");
  h.grok(percent_encoded(w), "g2");
  h.zstd_file(".dsh/sessions/g/d1/session.jsonl.zstd", HistoryHome::dsh_transcript("d1", w));
  h.zstd_file(".dsh/sessions/g/d1/session.v2.jsonl.zstd", HistoryHome::dsh_transcript("d1", w));
  auto dsh = h.zstd_file(".dsh/sessions/g/d1/session.v12.jsonl.zstd", HistoryHome::dsh_transcript("d1", w));
  h.zstd_file(".dsh/sessions/g/d2/session.jsonl.zstd", HistoryHome::dsh_transcript("d2", w));
  std::string minimax_rows;
  for (std::string id : {"m1", "m2"}) {
    minimax_rows += "INSERT INTO local_runtime_sessions(session_id, workspace_dir, history_relative_dir) VALUES (" +
                    q(id) + ", " + q(w) + ", " + q(id) + ");\n";
    h.file(".minimax/v2/sessions/" + id + "/messages.jsonl", "{}\n");
    h.file(".minimax/v2/sessions/" + id + "/manifest.json", "{}");
  }
  h.database(".minimax/v2/sqlite/runtime-state.sqlite", "minimax_runtime", minimax_rows);

  // OpenCode, both forms in the shared data folder.
  const std::string oc = ".local/share/opencode";
  for (std::string id : {"ses_a", "ses_b"}) {
    h.file(oc + "/storage/session/p1/" + id + ".json", json({{"id", id}, {"directory", w}, {"title", id}}).dump());
    for (int m = 1; m <= 2; ++m) {
      std::string mid = "msg_" + id + "_" + std::to_string(m);
      h.file(oc + "/storage/message/" + id + "/" + mid + ".json",
             json({{"id", mid}, {"sessionID", id}, {"role", "user"}, {"time", {{"created", m}}}}).dump());
      h.file(oc + "/storage/part/" + mid + "/prt_" + mid + ".json",
             json({{"id", "prt_" + mid}, {"messageID", mid}, {"type", "text"}, {"text", "hello"}}).dump());
    }
  }
  h.file(oc + "/storage/part/msg_unlisted/prt_x.json", "{}");  // no message names it: stays
  auto opencode_db = h.database(
      oc + "/opencode.db", "opencode",
      "INSERT INTO session(id, directory, time_updated) VALUES ('ses_d1', " + q(w) + ", 2), ('ses_d2', " + q(w) +
          ", 1);\nINSERT INTO message(id, session_id) VALUES ('msg_d1', 'ses_d1'), ('msg_d2', 'ses_d2');");
  start();

  struct Case {
    std::string engine, id;
    std::set<std::string> gone;  // relative to HOME
  };
  auto below = [&](const fs::path& folder) {
    std::set<std::string> out{rel(folder) + "/"};
    for (auto& e : fs::recursive_directory_iterator(folder))
      out.insert(rel(e.path()) + (e.is_directory() ? "/" : ""));
    return out;
  };
  auto join = [](std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const std::string storage = oc + "/storage/";
  std::vector<Case> cases = {
      {"claude", "c1", {rel(claude)}},
      {"qoder", "q1", {rel(qoder)}},
      {"codex", "x1", {rel(codex)}},
      {"pi", "p1", {rel(pi)}},
      {"omp", "o1", {rel(omp)}},
      {"agy", "a1", {rel(agy1)}},
      {"kimi", "k1", below(h.home() / ".kimi/sessions/k1")},
      {"grok", "g1", below(grok.parent_path())},
      {"dsh", "d1", below(dsh.parent_path())},
      {"minimax", "m1", below(h.home() / ".minimax/v2/sessions/m1")},
      {"opencode", "ses_a",
       join(join({storage + "session/p1/ses_a.json"}, below(h.home() / storage / "message/ses_a")),
            join(below(h.home() / storage / "part/msg_ses_a_1"), below(h.home() / storage / "part/msg_ses_a_2")))},
      {"opencode", "ses_d1", {}},
  };
  // The same id under another engine keeps its rows.
  seed_row("omp", "c1", q(pi.string()));
  seed_extras("omp", "c1");
  for (auto& c : cases) {
    SCOPED_TRACE(c.engine + "/" + c.id);
    ASSERT_EQ(rows(c.engine, c.id).substr(0, 1), "1") << "the scan wrote no row";
    seed_extras(c.engine, c.id);
    EXPECT_EQ(kept_rows(c.engine, c.id), all_kept);
    auto before = tree();
    EXPECT_EQ(remove(c.engine, c.id), "null");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(minus(before, tree()), c.gone);
    EXPECT_EQ(tree(), minus(before, c.gone));
    EXPECT_EQ(rows(c.engine, c.id), none);
  }
  EXPECT_EQ(kept_rows("omp", "c1"), all_kept);
  EXPECT_EQ(sqlite("SELECT id FROM session ORDER BY id;", opencode_db), "ses_d2\n");
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM message;", opencode_db), "2\n");  // no foreign key there: messages stay
  // The neighbours still have their rows.
  for (auto [engine, id] : std::vector<std::pair<std::string, std::string>>{
           {"claude", "c2"}, {"qoder", "q2"}, {"codex", "x2"}, {"pi", "p2"}, {"omp", "o2"}, {"agy", "a2"},
           {"kimi", "k2"}, {"grok", "g2"}, {"dsh", "d2"}, {"minimax", "m2"}, {"opencode", "ses_b"},
           {"opencode", "ses_d2"}})
    EXPECT_EQ(rows(engine, id).substr(0, 1), "1") << engine << "/" << id;

  // A missing opencode.db: nothing to delete there, the rows go.
  seed_row("opencode", "ses_lost", q((h.home() / "gone/opencode.db").string()) + " || char(31) || 'ses_lost'");
  seed_extras("opencode", "ses_lost");
  EXPECT_EQ(remove("opencode", "ses_lost"), "null");
  EXPECT_EQ(rows("opencode", "ses_lost"), none);
}

TEST_F(Deletion, NamesUnknownAndUnseenSessions) {
  h.claude(ws.string(), "c1");
  start();
  EXPECT_EQ(remove(" claude", "c1"), "delete_session: unknown engine  claude");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(rows("claude", "c1").substr(0, 1), "1");

  // Found nowhere, even by the inline scan: the rows that are there go.
  seed_extras("claude", "nowhere");
  EXPECT_EQ(remove("claude", "nowhere"), "null");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(progress, 0);  // the inline scan reports nothing
  EXPECT_EQ(rows("claude", "nowhere"), none);

  // Written since the last scan: the inline scan finds and deletes it.
  auto fresh = h.claude(ws.string(), "c9");
  EXPECT_EQ(rows("claude", "c9"), none);
  EXPECT_EQ(remove("claude", "c9"), "null");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(rows("claude", "c9"), none);
  EXPECT_EQ(progress, 0);
  EXPECT_TRUE(fs::exists(fresh.parent_path() / "c1.jsonl"));

  // A transcript removed by hand: the rows go.
  fs::remove(fresh.parent_path() / "c1.jsonl");
  EXPECT_EQ(remove("claude", "c1"), "null");
  EXPECT_EQ(rows("claude", "c1"), none);
}

// ---- refusals

TEST_F(Deletion, RefusalsKeepTranscriptAndRows) {
  const std::string w = ws.string();
  // A Kimi index entry naming the Kimi home itself as its session folder.
  h.kimi_session(".kimi");
  h.file(".kimi/credentials/kimi-code.json", "{\"token\":\"secret\"}");
  // One whose folder lies outside every Kimi home.
  h.kimi_session("elsewhere/k9");
  h.kimi_index(".kimi", {json({{"workDir", w}, {"sessionId", "khome"}, {"sessionDir", (h.home() / ".kimi").string()}}).dump(),
                         json({{"workDir", w}, {"sessionId", "k9"}, {"sessionDir", (h.home() / "elsewhere/k9").string()}}).dump()});
  // A MiniMax row whose relative folder is "." names the sessions folder of every session.
  h.file(".minimax/v2/sessions/messages.jsonl", "{}\n");
  h.file(".minimax/v2/sessions/manifest.json", "{}");
  h.file(".minimax/v2/sessions/m2/messages.jsonl", "{}\n");
  h.file(".minimax/v2/sessions/m2/manifest.json", "{}");
  h.file(".minimax/credentials.json", "{\"token\":\"secret\"}");
  h.database(".minimax/v2/sqlite/runtime-state.sqlite", "minimax_runtime",
             "INSERT INTO local_runtime_sessions(session_id, workspace_dir, history_relative_dir) VALUES ('mdot', " +
                 q(w) + ", '.'), ('m2', " + q(w) + ", 'm2');");
  // A Grok session without chat_history.jsonl is found by no scan; seeded below.
  h.file(".grok/sessions/" + percent_encoded(w) + "/gx/notes.txt", "x");
  // A Grok session whose folder the user deletes by hand.
  auto grok = h.grok(percent_encoded(w), "g1");
  start();

  const std::string home = h.home().string();
  const std::string kimi_line = "refusing disk delete outside kimi home or unexpected layout: ";
  // DSH names the rule does not accept, each in a folder of its own.
  std::vector<std::string> dsh_names = {"session.v01.jsonl.zstd", "session.v0.jsonl.zstd", "session.jsonl"};
  for (std::size_t i = 0; i < dsh_names.size(); ++i) {
    auto file = h.zstd_file(".dsh/sessions/g/bad" + std::to_string(i) + "/" + dsh_names[i], "{}\n");
    seed_row("dsh", "bad" + std::to_string(i), q(file.string()));
  }
  seed_row("grok", "gx", q(home + "/.grok/sessions/" + percent_encoded(w) + "/gx/chat_history.jsonl"));
  auto other_db = h.database("oc/other.db", "opencode", "INSERT INTO session(id, directory) VALUES ('ses_o', '/w');");
  seed_row("opencode", "ses_o", q(other_db.string()) + " || char(31) || 'ses_o'");
  seed_row("opencode", "noprefix", q(home + "/oc/opencode.db") + " || char(31) || 'noprefix'");
  h.database("oc/opencode.db", "opencode", "");
  h.file("loose2/ses_l.json", "{}");
  seed_row("opencode", "ses_l", q((h.home() / "loose2/ses_l.json").string()));

  struct Case {
    std::string engine, id, answer;
  };
  const std::string dsh_line = "refusing disk delete outside dsh home or unexpected layout: " + home + "/.dsh/sessions/g/bad";
  std::vector<Case> cases = {
      {"kimi", "khome", kimi_line + home + "/.kimi"},
      {"kimi", "k9", kimi_line + home + "/elsewhere/k9"},
      {"minimax", "mdot", "refusing disk delete outside minimax home or unexpected layout: " + home + "/.minimax/v2/sessions/."},
      {"dsh", "bad0", dsh_line + "0"},
      {"dsh", "bad1", dsh_line + "1"},
      {"dsh", "bad2", dsh_line + "2"},
      {"opencode", "ses_o", "refusing opencode db delete outside opencode.db layout: " + other_db.string() + "#ses_o"},
      {"opencode", "noprefix", "refusing opencode db delete outside opencode.db layout: " + home + "/oc/opencode.db#noprefix"},
      {"opencode", "ses_l", "refusing opencode disk delete outside storage/session layout: " + home + "/loose2/ses_l.json"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.engine + "/" + c.id);
    ASSERT_EQ(rows(c.engine, c.id).substr(0, 1), "1");
    seed_extras(c.engine, c.id);
    auto before = tree();
    EXPECT_EQ(remove(c.engine, c.id), c.answer);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(kept_rows(c.engine, c.id), all_kept);
    EXPECT_NE(desk->stderr_text().find("[history] " + c.answer + "\n"), std::string::npos);
  }
  EXPECT_EQ(testing_support::read_file(h.home() / ".kimi/credentials/kimi-code.json"), "{\"token\":\"secret\"}");
  EXPECT_TRUE(fs::exists(h.home() / ".minimax/credentials.json"));
  EXPECT_TRUE(fs::exists(h.home() / ".minimax/v2/sessions/m2/messages.jsonl"));
  EXPECT_EQ(sqlite("SELECT id FROM session;", other_db), "ses_o\n");

  // Refused, but the transcript is already gone: nothing can bring the session back, so the rows go.
  struct Gone {
    std::string engine, id;
    fs::path remove;
  };
  std::vector<Gone> gone = {
      {"grok", "g1", grok.parent_path()},          // the folder deleted by hand
      {"grok", "gx", {}},                          // never had a history
      {"dsh", "bad0", h.home() / ".dsh/sessions/g/bad0"},
      {"kimi", "k9", h.home() / "elsewhere/k9/agents/main/wire.jsonl"},
      {"opencode", "ses_o", other_db},
      {"opencode", "ses_l", h.home() / "loose2/ses_l.json"},
  };
  for (auto& g : gone) {
    SCOPED_TRACE(g.engine + "/" + g.id);
    if (!g.remove.empty()) fs::remove_all(g.remove);
    seed_extras(g.engine, g.id);
    EXPECT_EQ(remove(g.engine, g.id), "null");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(rows(g.engine, g.id), none);
  }
  // Only their transcripts were gone: the folders stay.
  EXPECT_TRUE(fs::exists(h.home() / "elsewhere/k9"));
  EXPECT_TRUE(fs::exists(h.home() / (".grok/sessions/" + percent_encoded(w) + "/gx/notes.txt")));
}

// ---- removal failures

// A claude row naming a non-empty folder, and (as an ordinary account) a
// transcript in a read-only folder: the system's text, every row kept, and the
// deletion goes through once the cause is gone.
TEST_F(Deletion, RemovalFailuresKeepRowsUntilTheCauseIsGone) {
  std::vector<std::string> launcher;
  bool unprivileged = ::geteuid() != 0;
  if (!unprivileged) {
    // Root without the capabilities that bypass file permissions meets them as any account does.
    if (auto setpriv = platform::process::find_program("setpriv")) {
      launcher = {setpriv->string(), "--bounding-set", "-dac_override,-dac_read_search", "--"};
      unprivileged = true;
    }
  }
  h.claude(ws.string(), "c1");
  auto locked = h.file("locked/c2.jsonl", HistoryHome::fixture("claude"));
  start(launcher);

  fs::path folder = h.home() / "full";
  h.file("full/inside.txt", "x");
  seed_row("claude", "folder", q(folder.string()));
  seed_extras("claude", "folder");
  EXPECT_EQ(remove("claude", "folder"), "remove " + folder.string() + ": Directory not empty");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(kept_rows("claude", "folder"), all_kept);
  EXPECT_TRUE(fs::exists(folder / "inside.txt"));
  fs::remove(folder / "inside.txt");
  EXPECT_EQ(remove("claude", "folder"), "null");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(rows("claude", "folder"), none);

  // An opencode.db that is no database: the database's own text, the rows kept.
  auto broken = h.file("oc/opencode.db", "not a database, but long enough to be read as a header......\n");
  seed_row("opencode", "ses_x", q(broken.string()) + " || char(31) || 'ses_x'");
  seed_extras("opencode", "ses_x");
  EXPECT_EQ(remove("opencode", "ses_x"), "file is not a database");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(kept_rows("opencode", "ses_x"), all_kept);

  if (!unprivileged) GTEST_SKIP() << "running as root without setpriv: the read-only folder case cannot fail here";
  seed_row("claude", "c2", q(locked.string()));
  seed_extras("claude", "c2");
  ::chmod(locked.parent_path().c_str(), 0555);
  auto answer = remove("claude", "c2");
  ::chmod(locked.parent_path().c_str(), 0755);
  EXPECT_EQ(answer, "remove " + locked.string() + ": Permission denied");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(kept_rows("claude", "c2"), all_kept);
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_EQ(remove("claude", "c2"), "null");
  EXPECT_FALSE(fs::exists(locked));
  EXPECT_EQ(rows("claude", "c2"), none);

  // A session folder whose parent cannot lose it: nothing of it goes, neither
  // the transcript nor a file of the user's beside it.
  auto grok = h.grok(percent_encoded(ws.string()), "g-locked");
  auto beside = grok.parent_path() / "notes.txt";
  testing_support::write_file(beside, "mine");
  seed_row("grok", "g-locked", q(grok.string()));
  seed_extras("grok", "g-locked");
  const auto parent = grok.parent_path().parent_path();
  ::chmod(parent.c_str(), 0555);
  auto refused = remove("grok", "g-locked");
  ::chmod(parent.c_str(), 0755);
  EXPECT_EQ(refused, "remove " + grok.parent_path().string() + ": Permission denied");
  EXPECT_EQ(kept_rows("grok", "g-locked"), all_kept);
  EXPECT_TRUE(fs::exists(grok));
  EXPECT_EQ(testing_support::read_file(beside), "mine");
  EXPECT_EQ(remove("grok", "g-locked"), "null");
  EXPECT_FALSE(fs::exists(grok.parent_path()));
}

// Links inside a session folder go with it; what they point at stays.
TEST_F(Deletion, LinksInsideAFolderAreRemovedNotFollowed) {
  auto grok = h.grok(percent_encoded(ws.string()), "g1");
  h.file("outside/keep.txt", "x");
  fs::create_directory_symlink(h.home() / "outside", grok.parent_path() / "linked-folder");
  fs::create_symlink(h.home() / "outside/keep.txt", grok.parent_path() / "linked-file");
  start();
  EXPECT_EQ(remove("grok", "g1"), "null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(grok.parent_path() / "linked-folder")));
  EXPECT_FALSE(fs::exists(grok.parent_path()));
  EXPECT_EQ(testing_support::read_file(h.home() / "outside/keep.txt"), "x");
}

// Message entries named "..json" and "...json" name no part folder: taken as
// message ids they would be the part folder itself and the whole storage folder.
TEST_F(Deletion, OpencodeMessageNamesNeverReachAboveTheirPartFolder) {
  const std::string storage = ".local/share/opencode/storage/";
  h.file(storage + "session/p1/ses_a.json", json({{"id", "ses_a"}, {"directory", ws.string()}}).dump());
  h.file(storage + "session/p1/ses_b.json", json({{"id", "ses_b"}, {"directory", ws.string()}}).dump());
  for (std::string name : {"..json", "...json", "msg_1.json"}) h.file(storage + "message/ses_a/" + name, "{}");
  h.file(storage + "part/msg_1/prt_1.json", "{}");
  h.file(storage + "part/msg_2/prt_2.json", "{}");
  start();
  EXPECT_EQ(remove("opencode", "ses_a"), "null");
  EXPECT_FALSE(fs::exists(h.home() / storage / "message/ses_a"));
  EXPECT_FALSE(fs::exists(h.home() / storage / "part/msg_1"));
  EXPECT_TRUE(fs::exists(h.home() / storage / "part/msg_2/prt_2.json"));
  EXPECT_TRUE(fs::exists(h.home() / storage / "session/p1/ses_b.json"));
}

}  // namespace
