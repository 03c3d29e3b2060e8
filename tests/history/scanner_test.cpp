// The session scan in process over a HOME of agent layouts and a real app.db:
// what a pass writes and announces, what it leaves unread, the prune, the Codex
// titles, coalesced triggers and the message index.
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "history/agents/opencode/rules.hpp"
#include "history/helpers.hpp"
#include "history/scanner.hpp"
#include "history/search.hpp"
#include "support/history_home.hpp"
#include "support/temp_home.hpp"
#include "workspaces/registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = history::scanner;
using testing_support::HistoryHome;
using testing_support::ScopedHistoryEnvironment;
using testing_support::ScratchDir;

// Keeps each event as its name, a space and its payload, so a test can compare whole event
// sequences as plain strings. The mutex is needed because a triggered scan emits while the test
// thread is doing other work.
class Recorder : public event_sink::EmitTarget {
 public:
  void emit(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(name) + " " + std::string(payload));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // Hands out the list and leaves an empty one behind, so each check sees only the events since
    // the previous take.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

std::string progress(int done, int total, bool finished = false) {
  return "scan://progress {\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) +
         ",\"finished\":" + (finished ? "true" : "false") + "}";
}
const std::string changed = "sessions://changed null";

// Waits (on the counters, without sleeping blind) until no scan or index loop runs.
void settle() {
  // Both flags are polled because an index pass follows a triggered scan. The wait is bounded at
  // 20000 rounds of one millisecond; when they run out it simply returns, and the caller's checks
  // show what was not finished.
  for (int i = 0; i < 20000 && (sc::scanning().load() || history::search::indexing().load()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The member order matters: the home, the database and the workspace path are all built from the
// scratch directory, so it is declared first and destroyed last.
struct ScanFixture : ::testing::Test {
  ScratchDir dir{"scan"};
  HistoryHome h{dir / "home"};
  ScopedHistoryEnvironment env{h};
  std::shared_ptr<db::Db> db = db::Db::open_with_schema(dir / "app.db").value();
  Recorder rec;
  fs::path ws = dir / "ws";

  void SetUp() override { fs::create_directories(ws); }

  // Takes the connection lock for this one call, and the string may hold several statements. A
  // test that already holds the lock works on locked.conn() directly instead.
  void exec(const std::string& sql) {
    auto locked = db->lock();
    locked.conn().exec(sql);
  }
  // Rows of a query, columns joined with "|", rows with ";".
  std::string rows(const std::string& sql) {
    auto locked = db->lock();
    SQLite::Statement q(locked.conn(), sql);
    std::string out;
    while (q.executeStep()) {
      if (!out.empty()) out += ";";
      // A NULL column is spelled out, so it can be told from an empty text: x1|Later|NULL. A query
      // without rows gives the empty string.
      for (int i = 0; i < q.getColumnCount(); ++i)
        out += (i ? "|" : "") + (q.getColumn(i).isNull() ? std::string("NULL") : q.getColumn(i).getString());
    }
    return out;
  }
  // The id is the last path component, so a workspace at dir/outer is later removed by the id
  // "outer".
  void workspace(const fs::path& path) {
    exec("INSERT INTO workspaces(id, path, name) VALUES(" + HistoryHome::quote(path.filename().string()) + ", " +
         HistoryHome::quote(path.string()) + ", 'w')");
  }
  // Runs one scan on the calling thread under the writers' lock, so its events and rows are
  // complete on return. The index is not part of it; tests that need it call index_pending
  // themselves.
  util::Status pass() {
    std::lock_guard lock(history::write_lock());
    return sc::scan(*db, &rec);
  }
  // Empty while neither value has been recorded.
  std::string meta() { return rows("SELECT key, value FROM meta WHERE key IN ('stat_signature', 'title_version') ORDER BY key"); }
  // Runs the change and then puts both times back to the nanosecond. The size is not restored, so
  // a change meant to go unnoticed must keep the length itself.
  static void keep_time(const fs::path& path, const std::function<void()>& change) {
    struct stat before {};
    ::stat(path.c_str(), &before);
    change();
    timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  // Whole seconds with no nanosecond part, so the stored milliseconds are exact: 1800000000
  // becomes 1800000000000.
  static void set_mtime(const fs::path& path, std::int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
};

// Five candidates give three rows: the sub-agent x2 and x3, whose folder is in no workspace, are
// read but not stored. x1 ran in a sub-folder of the workspace and keeps that sub-folder as its
// workspace_path.
TEST_F(ScanFixture, FirstPassWritesRowsAndAnUnchangedPassReadsNothing) {
  workspace(ws);
  fs::path claude = h.claude(ws.string(), "c1");
  h.file(".orvane-desk/codex-home/sessions/2026/rollout-a.jsonl", HistoryHome::codex_transcript("x1", (ws / "sub").string()));
  h.file(".orvane-desk/codex-home/sessions/2026/rollout-b.jsonl",
         HistoryHome::codex_transcript("x2", ws.string(), R"({"subagent":true})"));
  h.file(".orvane-desk/codex-home/sessions/2026/rollout-c.jsonl", HistoryHome::codex_transcript("x3", "/elsewhere"));
  h.zstd_file(".dsh/sessions/g/s1/session.jsonl.zstd", HistoryHome::dsh_transcript("d1", ws.string()));

  ASSERT_TRUE(pass());
  // Progress counts candidates, not rows, so it reaches 5 although three rows are written. The
  // change is announced before the finished event.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{progress(0, 5), progress(1, 5), progress(2, 5), progress(3, 5),
                                                  progress(4, 5), progress(5, 5), changed, progress(5, 5, true)}));
  EXPECT_EQ(rows("SELECT engine, session_id, workspace_path, title FROM sessions ORDER BY engine"),
            "claude|c1|" + ws.string() + "|Fix the bug in main.rs;codex|x1|" + (ws / "sub").string() +
                "|Add a test;dsh|d1|" + ws.string() + "|Run the tests");
  EXPECT_EQ(rows("SELECT key FROM meta WHERE key IN ('stat_signature', 'title_version') ORDER BY key"),
            "stat_signature;title_version");
  // This is the version the scanner records now; the expectation has to move together with it.
  EXPECT_EQ(rows("SELECT value FROM meta WHERE key='title_version'"), "10");

  // Nothing moved: no event, nothing read.
  ASSERT_TRUE(pass());
  EXPECT_TRUE(rec.take().empty());

  // Overwritten at the same size with its time restored: still unread, the old title stays.
  keep_time(claude, [&] {
    std::string text = testing_support::read_file(claude);
    // One letter for another keeps the length, so size and time both match what was stored. The
    // title would read "Gix" if the file were opened.
    std::replace(text.begin(), text.end(), 'F', 'G');
    testing_support::write_file(claude, text);
  });
  ASSERT_TRUE(pass());
  EXPECT_TRUE(rec.take().empty());
  EXPECT_EQ(rows("SELECT title FROM sessions WHERE session_id='c1'"), "Fix the bug in main.rs");

  // A touch rewrites that row alone, keeping the user's pin, title and the first creation time.
  exec("UPDATE sessions SET pinned=1, custom_title='mine', created_at=5 WHERE session_id='c1';"
       "UPDATE sessions SET title='kept' WHERE session_id='d1'");
  set_mtime(claude, 1'800'000'000);
  ASSERT_TRUE(pass());
  // One moved file is enough for progress over all five candidates, though only its own row is
  // rewritten.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{progress(0, 5), progress(1, 5), progress(2, 5), progress(3, 5),
                                                  progress(4, 5), progress(5, 5), changed, progress(5, 5, true)}));
  // The title now shows the letter swapped earlier, which proves the file was read this time. The
  // creation time stays 5 while the file time follows the touch.
  EXPECT_EQ(rows("SELECT title, pinned, custom_title, created_at, file_mtime_ms FROM sessions WHERE session_id='c1'"),
            "Gix the bug in main.rs|1|mine|5|1800000000000");
  // The marker title survives; reading this transcript again would have put "Run the tests" back.
  EXPECT_EQ(rows("SELECT title FROM sessions WHERE session_id='d1'"), "kept");
}

TEST_F(ScanFixture, NoCandidatesStillRecordsAndTheNextPassIsFullAgain) {
  ASSERT_TRUE(pass());
  EXPECT_EQ(rec.take(), std::vector<std::string>{changed});
  EXPECT_EQ(rows("SELECT count(*) FROM meta WHERE key IN ('stat_signature', 'title_version')"), "2");
  // Both meta values are stored by now, yet the pass still announces a change: without any session
  // row there is nothing to call unchanged.
  ASSERT_TRUE(pass());
  EXPECT_EQ(rec.take(), std::vector<std::string>{changed});
}

TEST_F(ScanFixture, AMovedTitleVersionRewritesEveryRowAndWaitsForAllOfThem) {
  workspace(ws);
  fs::path a = h.claude(ws.string(), "a");
  h.claude(ws.string(), "b");
  ASSERT_TRUE(pass());
  rec.take();
  // No file has moved, so only the older version number can make the next pass rewrite the rows.
  // The title 'old' marks those it did not reach.
  exec("UPDATE sessions SET title='old'; UPDATE meta SET value='9' WHERE key='title_version'");
  ASSERT_TRUE(pass());
  EXPECT_EQ(rows("SELECT title FROM sessions ORDER BY session_id"), "Fix the bug in main.rs;Fix the bug in main.rs");
  EXPECT_EQ(rows("SELECT value FROM meta WHERE key='title_version'"), "10");

  // One stored transcript is now a dangling link: it cannot be rewritten, so
  // neither meta value is recorded and the next pass is full again.
  exec("UPDATE sessions SET title='old'; UPDATE meta SET value='9' WHERE key='title_version'");
  // Taken before the file is replaced, so the check below can tell that the incomplete pass did
  // not record a new signature.
  std::string signature = rows("SELECT value FROM meta WHERE key='stat_signature'");
  fs::remove(a);
  // The name is still found in the folder, but its target does not exist. That differs from a
  // deleted file, because the transcript is still listed and cannot be read.
  fs::create_symlink(dir / "gone.jsonl", a);
  ASSERT_TRUE(pass());
  // The row that could not be rewritten is kept with its old title, and the other one is still
  // brought up to date.
  EXPECT_EQ(rows("SELECT session_id, title FROM sessions ORDER BY session_id"), "a|old;b|Fix the bug in main.rs");
  EXPECT_EQ(rows("SELECT value FROM meta WHERE key='title_version'"), "9");
  EXPECT_EQ(rows("SELECT value FROM meta WHERE key='stat_signature'"), signature);
  // Drops the events of the incomplete pass, so that the last check sees only those of the pass
  // after it.
  rec.take();
  ASSERT_TRUE(pass());
  EXPECT_FALSE(rec.take().empty());  // full again: progress and a change
}

TEST_F(ScanFixture, AFailingUpsertChangesNothingAndTheIndexPassStillRuns) {
  workspace(ws);
  h.claude(ws.string(), "c1");
  SQLite::Database other((dir / "app.db").string(), SQLite::OPEN_READWRITE);
  // A second connection holds the write lock, so the scan's writes fail as they would when another
  // program keeps the database busy.
  other.exec("BEGIN EXCLUSIVE");
  auto before_index = history::search::index_passes();
  testing::internal::CaptureStderr();
  // The recorder belongs to the fixture, so the shared pointer gets a deleter that does nothing.
  // The background work must therefore have ended before the fixture goes away, which settle waits
  // for.
  sc::trigger_scan(db, std::make_shared<event_sink::EventEmitter>(std::shared_ptr<event_sink::EmitTarget>(&rec, [](auto*) {})));
  settle();
  std::string err = testing::internal::GetCapturedStderr();
  // Released before the queries below, which go through the first connection and could otherwise
  // meet the same lock.
  other.exec("ROLLBACK");
  std::size_t lines = 0;
  // The search resumes one character past each hit, so every message is counted once.
  for (std::size_t at = 0; (at = err.find("[scanner] scan failed: ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  // Progress may have been sent before the failure, but a failed pass must not report itself
  // finished.
  for (auto& e : rec.take()) EXPECT_EQ(e.find("\"finished\":true"), std::string::npos) << e;
  EXPECT_EQ(rows("SELECT count(*) FROM sessions"), "0");
  EXPECT_EQ(meta(), "");
  // The counter covers the whole process, so only its growth says that an index pass followed the
  // failed scan.
  EXPECT_GT(history::search::index_passes(), before_index);
}

TEST_F(ScanFixture, TriggersDuringAPassGiveExactlyOneMorePass) {
  workspace(ws);
  auto emitter = std::make_shared<event_sink::EventEmitter>(std::shared_ptr<event_sink::EmitTarget>(&rec, [](auto*) {}));
  // Passes are counted over the life of the process, so the test compares against this starting
  // value.
  auto passes = sc::passes_run();
  fs::path later = dir / "later";
  fs::create_directories(later);
  {
    // The pass has begun (it holds the writers' lock) and waits for the
    // database; meanwhile a workspace comes, and ten triggers.
    auto locked = db->lock();
    sc::trigger_scan(db, emitter);
    ASSERT_TRUE(sc::scanning().load());
    // Getting the lock means the pass has not taken it yet, so it is given back at once and tried
    // again. A refused try_lock shows that the pass is under way; it cannot finish while this
    // thread holds the database.
    while (history::write_lock().try_lock()) {
      history::write_lock().unlock();
      std::this_thread::yield();
    }
    // Uses the connection directly, since this thread already holds its lock and exec would ask
    // for it again.
    locked.conn().exec("INSERT INTO workspaces(id, path, name) VALUES('later', " + HistoryHome::quote(later.string()) + ", 'w')");
    h.claude(later.string(), "late");
    for (int i = 0; i < 10; ++i) sc::trigger_scan(db, emitter);
  }
  settle();
  // One pass was running and the ten later triggers fold into a single one after it: 1 + 1 = 2.
  EXPECT_EQ(sc::passes_run() - passes, 2u);
  EXPECT_EQ(rows("SELECT workspace_path FROM sessions WHERE session_id='late'"), later.string());
}

TEST_F(ScanFixture, PruneCodexHomesSubagentsAndOpencode) {
  // Each session gets a plan review under the same engine and id, so the test can see reviews
  // leave with their session. The plan id joins the two: codex and own give codexown.
  auto seed = [&](const std::string& engine, const std::string& id, const std::string& path) {
    exec("INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms) VALUES(" +
         HistoryHome::quote(engine) + ", " + HistoryHome::quote(id) + ", '/w', " + HistoryHome::quote(path) + ", 1, 1);"
         "INSERT INTO plan_reviews(plan_id, engine, session_id, workspace_path, revision, content, content_hash, "
         "review_kind, status, created_at, updated_at) VALUES(" + HistoryHome::quote(engine + id) + ", " +
         HistoryHome::quote(engine) + ", " + HistoryHome::quote(id) + ", '/w', 1, 'c', 'h', 'k', 's', 1, 1)");
  };
  fs::path own = h.file(".orvane-desk/codex-home/sessions/rollout-own.jsonl", HistoryHome::codex_transcript("own", "/w"));
  fs::path provider = h.file(".pallix/codex-provider-homes/p/sessions/rollout-p.jsonl", HistoryHome::codex_transcript("p", "/w"));
  fs::path foreign = h.file(".codex/sessions/rollout-f.jsonl", HistoryHome::codex_transcript("f", "/w"));
  fs::path sub = h.file(".orvane-desk/codex-home/sessions/rollout-s.jsonl",
                        HistoryHome::codex_transcript("s", "/w", R"({"subagent":{"parent":"own"}})"));
  // For this agent the delegation depth in the transcript marks a sub-agent; dm below has none and
  // stays.
  fs::path dsh_sub = h.zstd_file(".dsh/sessions/g/x/session.jsonl.zstd",
                                 HistoryHome::dsh_transcript("ds", "/w", "\"delegationDepth\":2"));
  fs::path dsh_main = h.zstd_file(".dsh/sessions/g/y/session.jsonl.zstd", HistoryHome::dsh_transcript("dm", "/w"));
  seed("codex", "own", own.string());
  seed("codex", "p", provider.string());
  seed("codex", "f", foreign.string());
  seed("codex", "s", sub.string());
  // No file exists at this path. The row stays while codexHome is blank and goes once a home is
  // configured.
  seed("codex", "gone", (dir / "missing.jsonl").string());
  seed("dsh", "ds", dsh_sub.string());
  seed("dsh", "dm", dsh_main.string());
  seed("claude", "vanished", (dir / "vanished.jsonl").string());

  // codexHome blank: the foreign row stays; the sub-agents go.
  EXPECT_EQ(sc::prune_vanished_sessions(*db), util::Result<bool>(true));
  // Two of the eight rows go, s and ds. Missing files alone remove nothing here, as codex/gone and
  // claude/vanished show.
  EXPECT_EQ(rows("SELECT engine || '/' || session_id FROM sessions ORDER BY 1"),
            "claude/vanished;codex/f;codex/gone;codex/own;codex/p;dsh/dm");
  EXPECT_EQ(rows("SELECT count(*) FROM plan_reviews"), "6");
  // The result tells whether anything was removed, so a second prune with nothing left to do
  // answers false.
  EXPECT_EQ(sc::prune_vanished_sessions(*db), util::Result<bool>(false));

  // A value of spaces alone counts as blank.
  h.file(".orvane-desk/settings.json", "{\"codexHome\": \"  \"}");
  EXPECT_EQ(sc::prune_vanished_sessions(*db), util::Result<bool>(false));
  h.file(".orvane-desk/settings.json", "{\"codexHome\": \"" + (dir / "elsewhere").string() + "\"}");
  EXPECT_EQ(sc::prune_vanished_sessions(*db), util::Result<bool>(true));
  // With a home configured, the foreign row and the missing one go. Rows under the desktop's own
  // Codex home and the provider homes stay, and so does the Claude row whose file is missing.
  EXPECT_EQ(rows("SELECT engine || '/' || session_id FROM sessions ORDER BY 1"), "claude/vanished;codex/own;codex/p;dsh/dm");
  EXPECT_EQ(rows("SELECT plan_id FROM plan_reviews ORDER BY 1"), "claudevanished;codexown;codexp;dshdm");

  // OpenCode: 450 stored ids, three gone from the database, looked up 200 at a time.
  std::string rows_sql = "BEGIN;";
  for (int i = 0; i < 450; ++i) {
    std::string id = "o" + std::to_string(i);
    // Leaves out 7, 157 and 307, one from each run of 150, so the database holds 447 of the 450
    // ids.
    if (i % 150 != 7) rows_sql += "INSERT INTO session(id, directory) VALUES('" + id + "', '/w');"
                                  "INSERT INTO message(id, session_id) VALUES('m" + id + "', '" + id + "');";
  }
  fs::path odb = h.database("oc/opencode.db", "opencode", rows_sql + "COMMIT;");
  fs::path missing_db = dir / "none" / "opencode.db";
  fs::path other_name = h.database("oc/other.db", "opencode", "");
  {
    auto locked = db->lock();
    SQLite::Statement q(locked.conn(),
                        "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms) "
                        "VALUES('opencode', ?1, '/w', ?2, 1, 1)");
    for (int i = 0; i < 450; ++i) {
      q.bind(1, "o" + std::to_string(i));
      // An OpenCode row has no file of its own: its path is the database path, the byte 0x1f and
      // the session id.
      q.bind(2, odb.string() + "\x1f" + "o" + std::to_string(i));
      q.exec();
      q.reset();
    }
    // Three rows whose absence cannot be established: the database does not exist, the database
    // has another file name, and the path has no separator. The prune must keep them.
    for (auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
             {"m1", missing_db.string() + "\x1fm1"}, {"n1", other_name.string() + "\x1fn1"}, {"plain", "/x.json"}}) {
      q.bind(1, id);
      q.bind(2, path);
      q.exec();
      q.reset();
    }
  }
  // Locked by another program: every row stays.
  {
    // An exclusive lock keeps the prune from reading the ids. Not being able to look must not be
    // taken for the sessions being gone.
    SQLite::Database holder(odb.string(), SQLite::OPEN_READWRITE);
    holder.exec("BEGIN EXCLUSIVE");
    EXPECT_EQ(sc::prune_vanished_sessions(*db), util::Result<bool>(false));
    holder.exec("ROLLBACK");
  }
  EXPECT_EQ(rows("SELECT count(*) FROM sessions WHERE engine='opencode'"), "453");
  EXPECT_EQ(sc::prune_vanished_sessions(*db), util::Result<bool>(true));
  // The 450 ids are split as 200 + 200 + 50; the three undecidable rows are not among those looked
  // up.
  EXPECT_EQ(history::opencode::last_prune_chunks(), (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(rows("SELECT group_concat(session_id) FROM (SELECT session_id FROM sessions WHERE engine='opencode' AND "
                 "session_id IN ('o7', 'o157', 'o307', 'm1', 'n1', 'plain') ORDER BY session_id)"),
            "m1,n1,plain");
  EXPECT_EQ(rows("SELECT count(*) FROM sessions WHERE engine='opencode'"), "450");
}

TEST_F(ScanFixture, CodexThreadNamesBecomeTitlesInAPassWhereNothingMoved) {
  workspace(ws);
  h.file(".orvane-desk/codex-home/sessions/rollout-a.jsonl", HistoryHome::codex_transcript("x1", ws.string()));
  h.file(".orvane-desk/codex-home/sessions/rollout-b.jsonl", HistoryHome::codex_transcript("x2", ws.string()));
  ASSERT_TRUE(pass());
  rec.take();
  exec("UPDATE sessions SET custom_title='mine' WHERE session_id='x2'");
  // The last name that is not blank wins, so x1 goes from "first" past the blank entry to "Later".
  // Names are trimmed, and the line that is not JSON is skipped without losing those after it.
  h.file(".orvane-desk/codex-home/session_index.jsonl",
         "{\"id\":\"x1\",\"thread_name\":\"first\"}\n{\"id\":\"x2\",\"thread_name\":\" Renamed \"}\n"
         "{\"id\":\"x1\",\"thread_name\":\"  \"}\nnot json\n{\"id\":\"x1\",\"thread_name\":\"Later\"}\n");
  ASSERT_TRUE(pass());
  // No transcript moved, so there is no progress, only the announcement that titles changed.
  EXPECT_EQ(rec.take(), std::vector<std::string>{changed});
  // The thread name replaces the derived title, while the user's own title in custom_title is left
  // alone.
  EXPECT_EQ(rows("SELECT session_id, title, custom_title FROM sessions ORDER BY session_id"),
            "x1|Later|NULL;x2|Renamed|mine");
  // The same names applied again alter no row, so nothing is announced.
  ASSERT_TRUE(pass());
  EXPECT_TRUE(rec.take().empty());
}

TEST_F(ScanFixture, RemovingAWorkspaceTakesItsSubFolderCodexSessionAlong) {
  fs::path outer = dir / "outer", inner = dir / "outer" / "inner";
  fs::create_directories(inner);
  workspace(outer);
  workspace(inner);
  auto seed = [&](const std::string& id, const fs::path& where) {
    exec("INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms) VALUES('codex', '" +
         id + "', " + HistoryHome::quote(where.string()) + ", '/r/" + id + "', 1, 1);"
         "INSERT INTO accepted_internal_frames(engine, session_id, frame_hash) VALUES('codex', '" + id + "', 'h" + id + "');"
         "INSERT INTO plan_reviews(plan_id, engine, session_id, workspace_path, revision, content, content_hash, "
         "review_kind, status, created_at, updated_at) VALUES('p" + id + "', 'codex', '" + id + "', '/w', 1, 'c', 'h', "
         "'k', 's', 1, 1)");
  };
  seed("sub", outer / "src");
  // This folder lies in both workspaces, so removing the outer one must leave the session to the
  // inner one.
  seed("both", inner / "x");
  exec("INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms) "
       "VALUES('claude', 'cl', " + HistoryHome::quote((outer / "src").string()) + ", '/r/cl', 1, 1)");
  app::AppState state;
  state.db = db;
  // Scans are suspended around the removal, so that the rows compared below are its own work. The
  // switch belongs to no fixture object and is turned back for the tests that follow.
  sc::set_suspended(true);
  ASSERT_TRUE(history::remove_workspace(state, "outer"));
  sc::set_suspended(false);
  // Only the Codex session covered by the outer workspace alone is gone. The Claude session in the
  // same sub-folder stays.
  EXPECT_EQ(rows("SELECT session_id FROM sessions ORDER BY 1"), "both;cl");
  EXPECT_EQ(rows("SELECT session_id FROM accepted_internal_frames ORDER BY 1"), "both");
  EXPECT_EQ(rows("SELECT session_id FROM plan_reviews ORDER BY 1"), "both");
}

// The batch waits in a table held only in the connection's memory: emptied
// after the pass, its pages went free but stayed resident while the desktop
// sat idle.
TEST_F(ScanFixture, TheIndexPassLeavesNoStagedPagesBehind) {
  workspace(ws);
  for (int i = 0; i < 200; ++i) h.claude(ws.string(), "s" + std::to_string(i));
  ASSERT_TRUE(pass());
  ASSERT_TRUE(history::search::index_pending(*db));
  // The last session has as many messages as the first, so clearing the staging table did not cut
  // the pass short.
  EXPECT_EQ(rows("SELECT count(*) FROM session_messages WHERE session_id='s199'"),
            rows("SELECT count(*) FROM session_messages WHERE session_id='s0'"));
  // The staging table still exists after the pass, or this query would fail; it just has no rows.
  EXPECT_EQ(rows("SELECT count(*) FROM temp.index_staging"), "0");
  EXPECT_EQ(rows("PRAGMA temp.freelist_count"), "0");
}

TEST_F(ScanFixture, TheIndexCopiesMessagesAndStampsFailures) {
  workspace(ws);
  h.claude(ws.string(), "c1");
  ASSERT_TRUE(pass());
  ASSERT_TRUE(history::search::index_pending(*db));
  EXPECT_EQ(rows("SELECT version FROM fts_state"), "1");
  std::string indexed = rows("SELECT count(*) FROM session_messages WHERE session_id='c1'");
  EXPECT_NE(indexed, "0");
  // The inner quotes make this a phrase, because a bare word in an FTS5 query cannot contain a
  // dot.
  EXPECT_EQ(rows("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"main.rs\"'"), "1");
  EXPECT_EQ(history::search::count_pending(*db), util::Result<std::int64_t>(0));

  // A row without messages loses what an earlier derivation left, without its transcript being read.
  exec("INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, message_count) "
       "VALUES('claude', 'zero', '/w', '/nowhere/zero.jsonl', 1, 1, 0);"
       "INSERT INTO session_messages(engine, session_id, seq, role, text) VALUES('claude', 'zero', 1, 'user', 'stale text')");
  // A row whose transcript is missing: stamped failed once, read again only after its stat moves.
  exec("INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, message_count) "
       "VALUES('claude', 'bad', '/w', '/nowhere/bad.jsonl', 1, 1, 5)");
  // The capture spans two passes, since the point is that the second does not try the missing
  // transcript again.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(history::search::index_pending(*db));
  ASSERT_TRUE(history::search::index_pending(*db));
  std::string err = testing::internal::GetCapturedStderr();
  // A failure is stamped with a prefix before the version, which takes the row off the pending
  // list. The session without messages gets the plain stamp.
  EXPECT_EQ(rows("SELECT session_id, version FROM fts_state ORDER BY session_id"), "bad|failed:1;c1|1;zero|1");
  EXPECT_EQ(rows("SELECT count(*) FROM session_messages WHERE session_id='zero'"), "0");
  EXPECT_EQ(rows("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'stale'"), "0");
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = err.find("[search] parse /nowhere/bad.jsonl failed", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  // The size no longer matches what the failure was stamped for, so the session is pending again
  // although its file is still missing.
  exec("UPDATE sessions SET file_size=2 WHERE session_id='bad'");
  EXPECT_EQ(history::search::count_pending(*db), util::Result<std::int64_t>(1));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(history::search::index_pending(*db));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[search] parse /nowhere/bad.jsonl failed (stamped, retried on change): "), std::string::npos);
}

// The pass writes the sessions it read a batch at a time; a session whose
// write fails is written again alone and fails alone, and the rest of its
// batch is kept. Each session's messages keep their order in the ids.
TEST_F(ScanFixture, ASessionWhoseWriteFailsFailsAloneInItsBatch) {
  workspace(ws);
  const int sessions = 300;  // more than a batch
  // The ids run from s1000 to s1299, so the refused s1150 has neighbours on both sides.
  for (int i = 0; i < sessions; ++i) h.claude(ws.string(), "s" + std::to_string(1000 + i));
  ASSERT_TRUE(pass());
  // A temporary trigger lives in the connection that made it, so it acts only because the index
  // writes through the same one. ABORT undoes the failing statement and leaves the transaction
  // open.
  exec("CREATE TEMP TRIGGER refuse_one BEFORE INSERT ON main.session_messages WHEN NEW.session_id = 's1150' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(history::search::index_pending(*db));
  std::string err = testing::internal::GetCapturedStderr();
  // A failed write is not stamped, unlike a transcript that cannot be read, so the session stays
  // pending.
  EXPECT_EQ(history::search::count_pending(*db), util::Result<std::int64_t>(1));
  EXPECT_EQ(rows("SELECT count(*) FROM fts_state WHERE session_id = 's1150'"), "0");
  EXPECT_EQ(rows("SELECT count(DISTINCT session_id) FROM session_messages"), std::to_string(sessions - 1));
  EXPECT_EQ(rows("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"main.rs\"'"), std::to_string(sessions - 1));
  std::size_t failures = 0;
  for (std::size_t at = 0; (at = err.find("[search] indexing claude/", at)) != std::string::npos; ++at) ++failures;
  EXPECT_EQ(failures, 1u) << err;
  EXPECT_NE(err.find("[search] indexing claude/s1150 failed: refused"), std::string::npos) << err;
  // Counts pairs of one session's messages where the later one has the lower id; none means that
  // ids follow the message order.
  EXPECT_EQ(rows("SELECT count(*) FROM session_messages a JOIN session_messages b ON a.session_id = b.session_id "
                 "AND a.seq < b.seq AND a.id > b.id"),
            "0");
  exec("DROP TRIGGER temp.refuse_one");
  // The session is indexed now without its file having changed, because the failure left no stamp.
  ASSERT_TRUE(history::search::index_pending(*db));
  EXPECT_EQ(history::search::count_pending(*db), util::Result<std::int64_t>(0));
  EXPECT_EQ(rows("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"main.rs\"'"), std::to_string(sessions));
}

// A pass that writes much defers the full-text merges while it writes and
// merges once it ends, putting the table's merge settings back; a pass that
// finds them left deferred (the program ended in such a pass) puts them back.
TEST_F(ScanFixture, APassThatWritesMuchPutsTheMergeSettingsBack) {
  workspace(ws);
  for (const char* id : {"m1", "m2", "m3"}) h.claude(ws.string(), id);
  ASSERT_TRUE(pass());
  // These are the FTS5 defaults, which apply when the table was created without other settings.
  const std::string defaults = "automerge|4;crisismerge|16";
  const std::string settings = "SELECT k, v FROM messages_fts_config WHERE k IN ('automerge', 'crisismerge') ORDER BY k";
  exec("UPDATE sessions SET message_count = 30000");  // as the scan counts a long history
  ASSERT_TRUE(history::search::index_pending(*db));
  EXPECT_EQ(rows(settings), defaults);
  EXPECT_EQ(rows("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"main.rs\"'"), "3");
  // FTS5 runs this command as an insert and raises an error when the index does not agree with its
  // content.
  EXPECT_NO_THROW(exec("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')"));

  // Zero turns automatic merging off, which is the state an interrupted pass leaves behind.
  exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('automerge', 0)");
  // A single short session gives the next pass something to write without making it a large one.
  h.claude(ws.string(), "m4");
  ASSERT_TRUE(pass());
  ASSERT_TRUE(history::search::index_pending(*db));
  EXPECT_EQ(rows(settings), defaults);
  EXPECT_EQ(rows("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"main.rs\"'"), "4");
}

}  // namespace

namespace {

// The index reads a session without any lock and writes it only if its row and
// accepted frames are still what the read started from. The transcript is a
// FIFO, so the test decides when the read ends.
TEST_F(ScanFixture, AChangeDuringTheReadRollsTheIndexWriteBack) {
  for (std::string what : {"row", "frame"}) {
    SCOPED_TRACE(what);
    fs::path fifo = dir / ("t-" + what + ".jsonl");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The message count must not be zero, since a session without messages is indexed without its
    // transcript being opened and the test would never meet the reader.
    exec("DELETE FROM sessions; INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, "
         "file_mtime_ms, message_count) VALUES('claude', 's', '/w', " + HistoryHome::quote(fifo.string()) + ", 1, 1, 3)");
    // Opening a FIFO to read blocks until a writer opens it, so the index needs a thread of its
    // own. A write given up because the session changed still counts as a successful pass.
    std::thread indexer([&] { EXPECT_TRUE(history::search::index_pending(*db)); });
    {
      std::ofstream writer(fifo, std::ios::binary);  // opens once the indexer has opened it to read
      // The reader has the FIFO open and cannot reach its end yet, so the change falls within the
      // read. It gets through only because the reader holds no database lock meanwhile.
      if (what == "row")
        exec("UPDATE sessions SET file_size=2");
      else
        exec("INSERT INTO accepted_internal_frames(engine, session_id, frame_hash) VALUES('claude', 's', 'h')");
      writer << HistoryHome::fixture("claude");
    }
    // The writer closed at the end of the block above, which gives the reader its end of file;
    // joining earlier would wait forever.
    indexer.join();
    EXPECT_EQ(rows("SELECT count(*) FROM fts_state"), "0");
    EXPECT_EQ(rows("SELECT count(*) FROM session_messages"), "0");
    // Nothing was stamped either, so a later pass takes the session up again.
    EXPECT_EQ(history::search::count_pending(*db), util::Result<std::int64_t>(1));
    // Accepted frames are not removed by the session delete at the top of the loop, so they are
    // cleared here.
    exec("DELETE FROM accepted_internal_frames");
  }
}

}  // namespace
