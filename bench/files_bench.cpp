// The path guard with a crowded root set, and how long a large duplicate holds
// the thread that runs it (the window's thread on the desktop).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include "db/db.hpp"
#include "files/guard.hpp"
#include "files/tree.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;

using bench_common::BenchDir;
// 500 workspaces and 100 granted roots, every one a real folder.
struct CrowdedRoots {
  // Members are destroyed in reverse order, so the database handle goes before the folder that
  // holds app.db. Keep this one declared first.
  BenchDir dir{"orvane-guard-bench"};
  std::shared_ptr<db::Db> db;
  CrowdedRoots() {
    db = *db::Db::open_with_schema(dir.path / "app.db");
    // Both statements below use this connection. They are declared after the lock and so are
    // finalized before it is released at the end of the constructor.
    auto locked = db->lock();
    SQLite::Statement ws(locked.conn(), "INSERT INTO workspaces(id, path, name) VALUES(?1, ?2, ?3)");
    SQLite::Statement gr(locked.conn(), "INSERT INTO granted_roots(path, granted_at) VALUES(?1, ?2)");
    // One counter fills both tables and names the folders: 0 to 499 go under ws, 500 to 599 under
    // granted. The granted folders therefore do not start again at 0, and the last one is
    // granted/599, which BM_GuardAdmitted relies on.
    for (int i = 0; i < 600; ++i) {
      auto folder = dir.path / (i < 500 ? "ws" : "granted") / std::to_string(i);
      fs::create_directories(folder);
      auto& q = i < 500 ? ws : gr;
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // has to come before the binds.
      q.reset();
      if (i < 500) {
        q.bind(1, "id" + std::to_string(i));
        q.bind(2, folder.string());
        q.bind(3, std::to_string(i));
      } else {
        q.bind(1, folder.string());
        q.bind(2, static_cast<std::int64_t>(i));
      }
      q.exec();
    }
  }
};

void BM_GuardAdmitted(benchmark::State& state) {
  CrowdedRoots roots;
  // The last granted root, so every member is resolved and compared first.
  auto path = (roots.dir.path / "granted" / "599" / "new.txt").string();
  // new.txt is never created, so the guard is asked about a file that does not exist yet inside a
  // root that does.
  for (auto _ : state) {
    auto r = files::ensure_allowed_path(path, *roots.db);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GuardAdmitted)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GuardRefused(benchmark::State& state) {
  CrowdedRoots roots;
  // The parent of every registered folder: the roots lie below it and it lies inside none of them,
  // so no root can admit it.
  auto path = roots.dir.path.string();
  for (auto _ : state) {
    auto r = files::ensure_allowed_path(path, *roots.db);
    // Success is the failure here, since an admitted path would mean the refusal was not what got
    // timed.
    if (r) state.SkipWithError("admitted");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GuardRefused)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// duplicate_item of a folder of 10,000 files (1 GB unless ORVANE_BENCH_COPY_MB
// says otherwise): the whole call is the time the calling thread is held.
// `cp -r` copies the same tree for the ratio.
void BM_DuplicateLargeFolder(benchmark::State& state) {
  BenchDir dir{"orvane-copy-bench"};
  auto db = *db::Db::open_with_schema(dir.path / "app.db");
  auto ws = dir.path / "ws";
  auto tree = ws / "tree";
  {
    // The block ends the lock and the statement before duplicate_item is given the same database.
    auto locked = db->lock();
    SQLite::Statement q(locked.conn(), "INSERT INTO workspaces(id, path, name) VALUES('w', ?1, 'ws')");
    q.bind(1, ws.string());
    q.exec();
  }
  const char* mb_env = std::getenv("ORVANE_BENCH_COPY_MB");
  // Decimal megabytes: the default 1000 gives 1,000,000,000 bytes, or 100,000 bytes for each of
  // the 10,000 files.
  const std::size_t total = static_cast<std::size_t>(mb_env ? std::atol(mb_env) : 1000) * 1'000'000;
  const int files = 10'000;
  std::string block(total / files, 'x');
  for (int i = 0; i < files; ++i) {
    auto folder = tree / std::to_string(i / 100);
    // A hundred files share a folder, which is made when its first file comes up: file 250 goes to
    // tree/2/250.bin, in the folder made at 200.
    if (i % 100 == 0) fs::create_directories(folder);
    std::ofstream(folder / (std::to_string(i) + ".bin"), std::ios::binary) << block;
  }
  double tool_seconds = 0, ours_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = files::duplicate_item(*db, tree.string());
    ours_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) state.SkipWithError(r.error().c_str());
    // Cleaning up and running cp stay out of the benchmark's own time; cp is timed by its own
    // clock reading below.
    state.PauseTiming();
    fs::remove_all(ws / "tree copy");
    auto cp_start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    // The child only execs or leaves. With _exit it runs none of the parent's exit handlers and
    // flushes none of its copied output buffers.
    if (pid == 0) {
      ::execlp("cp", "cp", "-r", tree.c_str(), (ws / "cp-copy").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Includes starting the process as well as the copying.
    tool_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - cp_start).count();
    // Needed before the next pass: cp -r into an existing folder would copy the tree inside it.
    fs::remove_all(ws / "cp-copy");
    state.ResumeTiming();
  }
  state.counters["held_s"] = ours_seconds / static_cast<double>(state.iterations());
  state.counters["cp_s"] = tool_seconds / static_cast<double>(state.iterations());
  // Above 1 means the call held its thread longer than cp took.
  state.counters["ratio_to_cp"] = tool_seconds > 0 ? ours_seconds / tool_seconds : 0;
  state.counters["MB"] = static_cast<double>(total) / 1e6;
}
BENCHMARK(BM_DuplicateLargeFolder)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
