// app.db: opening, listing the registry, removing a workspace with its sessions.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include "common.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "workspaces/registry.hpp"

namespace {

namespace fs = std::filesystem;

using bench_common::BenchDir;
// The write-ahead log and shared-memory files go with the database, so that nothing of the old one
// is left beside a new file of the same name. fs::remove just returns false for a file that isn't
// there, which covers the first round.
void remove_db(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
}

void BM_OpenNewDatabase(benchmark::State& state) {
  BenchDir dir{"orvane-db-bench"};
  auto file = dir.path / "app.db";
  for (auto _ : state) {
    // The handle from the round before went out of scope at the end of the loop body, so the
    // deletion comes after it, and the pause keeps it out of the figure.
    state.PauseTiming();
    remove_db(file);
    state.ResumeTiming();
    auto db = db::Db::open_with_schema(file);
    if (!db) state.SkipWithError(db.error().c_str());
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_OpenNewDatabase)->Unit(benchmark::kMillisecond);

void BM_OpenUpToDateDatabase(benchmark::State& state) {
  BenchDir dir{"orvane-db-bench"};
  auto file = dir.path / "app.db";
  { auto first = db::Db::open_with_schema(file); }
  // The open before the loop created the schema and its handle is already gone, so each timed open
  // finds an existing file.
  for (auto _ : state) {
    auto db = db::Db::open_with_schema(file);
    if (!db) state.SkipWithError(db.error().c_str());
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_OpenUpToDateDatabase)->Unit(benchmark::kMillisecond);

void BM_ListWorkspaces1000(benchmark::State& state) {
  BenchDir dir{"orvane-db-bench"};
  auto db = db::Db::open_with_schema(dir.path / "app.db").value();
  {
    // The block gives up the statement, the transaction and the lock, in that order, before
    // list_workspaces is called on the same Db.
    auto locked = db->lock();
    auto tx = db::begin_transaction(locked).value();
    SQLite::Statement q(locked.conn(),
                        "INSERT INTO workspaces(id, path, name, last_opened_at, sort_order, group_id, meta) "
                        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    for (int i = 0; i < 1000; ++i) {
      q.bind(1, "id-" + std::to_string(i));
      q.bind(2, "/home/user/projects/project-" + std::to_string(i));
      q.bind(3, "project-" + std::to_string(i));
      q.bind(4, static_cast<std::int64_t>(1'700'000'000'000 + i));
      // bind with an index alone binds NULL. It has to be explicit, since reset keeps the old
      // bindings and a row would inherit its predecessor's value. Row 3 gets sort order 3, no
      // group and no meta; row 10 gets no sort order, "group-3" (10 % 7) and the worktree meta.
      if (i % 2) q.bind(5, static_cast<std::int64_t>(i)); else q.bind(5);
      if (i % 3) q.bind(6, "group-" + std::to_string(i % 7)); else q.bind(6);
      if (i % 10 == 0) q.bind(7, R"({"worktree":{"branch":"feature"}})"); else q.bind(7);
      q.exec();
      q.reset();
    }
    db::commit_transaction(tx).value();
  }
  for (auto _ : state) {
    auto list = history::list_workspaces(*db);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListWorkspaces1000)->Unit(benchmark::kMicrosecond);

// Writes one workspace with 250 sessions of 100 messages, 25,000 in all, in a single transaction.
// The ids are the same on every call, so the rows of the call before are expected to be gone.
void fill_workspace(db::Db& db, const std::string& path) {
  auto locked = db.lock();
  auto tx = db::begin_transaction(locked).value();
  SQLite::Statement w(locked.conn(), "INSERT INTO workspaces(id, path, name) VALUES('victim', ?1, 'victim')");
  w.bind(1, path);
  w.exec();
  SQLite::Statement s(locked.conn(),
                      "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms) "
                      "VALUES('claude', ?1, ?2, '/t.jsonl', 1, 1)");
  SQLite::Statement m(locked.conn(),
                      "INSERT INTO session_messages(engine, session_id, seq, role, text) VALUES('claude', ?1, ?2, 'user', ?3)");
  // There is no column list here: the six values follow the table's own column order and must
  // change with it.
  SQLite::Statement f(locked.conn(), "INSERT INTO fts_state VALUES('claude', ?1, 1, 1, 'v', 1)");
  for (int i = 0; i < 250; ++i) {
    auto sid = "session-" + std::to_string(i);
    s.bind(1, sid);
    s.bind(2, path);
    s.exec();
    s.reset();
    f.bind(1, sid);
    f.exec();
    f.reset();
    for (int k = 0; k < 100; ++k) {
      m.bind(1, sid);
      m.bind(2, k);
      m.bind(3, "message " + std::to_string(k) + " of " + sid +
                    ": please refactor the database layer and 检查迁移脚本是否正确 before the release");
      m.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so every
      // exec in these loops is followed by a reset.
      m.reset();
    }
  }
  db::commit_transaction(tx).value();
}

void BM_RemoveWorkspaceWith25000Messages(benchmark::State& state) {
  BenchDir dir{"orvane-db-bench"};
  // Only db is filled in; the rest of the state keeps its defaults.
  app::AppState app;
  app.db = db::Db::open_with_schema(dir.path / "app.db").value();
  for (auto _ : state) {
    state.PauseTiming();
    // Each removal uses up the rows, so every round fills them again with the clock stopped.
    fill_workspace(*app.db, "/home/user/big");
    state.ResumeTiming();
    auto removed = history::remove_workspace(app, "victim");
    if (!removed) state.SkipWithError(removed.error().c_str());
  }
}
// The count is fixed because the library would otherwise choose it from the timed part alone, and
// each extra round also costs an untimed fill of 25,000 messages.
BENCHMARK(BM_RemoveWorkspaceWith25000Messages)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
