// Worktree creation on a 10,000-file repository beside plain `git worktree
// add` on the same data, and how long a cancel takes to reach the "canceled"
// event while the add runs. Figures print; nothing fails.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "git_worktree/create.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

#include "git_fixture.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;

using bench_common::ms;
using bench_git::sh;

// Collects each stage name with its arrival time for the benchmark thread to read while a create
// runs on another thread. The mutex guards the list, and both the append and the clock read happen
// under it, so list order is also time order.
struct Events : event_sink::EmitTarget {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Clock::time_point>> stages;
  void emit(std::string_view, std::string_view payload) override {
    std::lock_guard lock(mutex);
    // The payload must be JSON with a string "stage"; the rest of it is dropped.
    stages.emplace_back(nlohmann::json::parse(payload)["stage"], Clock::now());
    cv.notify_all();
  }
};

// Holds what one benchmark needs: a temporary root, a repository, a database and the app state.
// The constructor returns early at a failed step, so callers must test ok before using the state;
// the destructor still removes whatever was made.
struct WorktreeFixture {
  fs::path root, repo;
  app::AppState state;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  bool ok = false;
  WorktreeFixture() {
    // Set before the first git command, so neither the user's nor the system's git settings can
    // change the figures.
    platform::env::set("GIT_CONFIG_GLOBAL", "/dev/null");
    platform::env::set("GIT_CONFIG_NOSYSTEM", "1");
    // mkdtemp overwrites the six X characters in place, so this must be a writable string, and
    // afterwards it holds the real directory name.
    auto pattern = (fs::temp_directory_path() / "orvane-worktree-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    root = fs::canonical(pattern);
    repo = root / "repo";
    fs::create_directories(repo);
    // 100 directories of 100 files give 10,000, each with its own text (d3/f7.txt holds "3 7"), so
    // no two share a blob.
    if (!sh(repo, "git init -q -b main . && for d in $(seq 0 99); do mkdir d$d; for f in $(seq 0 99); do "
                  "echo \"$d $f\" > d$d/f$f.txt; done; done && git add -A && git commit -qm files"))
      return;
    auto db = db::Db::open_with_schema(root / "app.db");
    if (!db) return;
    state.db = *db;
    state.emitter = std::make_shared<event_sink::EventEmitter>(events);
    // Creating and cancelling meet in this table: the cancel benchmark hands it to cancel_creation
    // with the id it gave the create.
    state.worktree_creations = std::make_shared<git_worktree::CreationTable>();
    ok = true;
  }
  ~WorktreeFixture() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  // Both callbacks accept every path and return it unchanged.
  git_worktree::CreateGuard admit() {
    git_worktree::Admit any = [](const std::string& p) -> util::Result<fs::path> { return fs::path(p); };
    return {any, any};
  }
  // The branch name is also the directory name under root, so every create on one fixture needs a
  // fresh one.
  git_worktree::WorktreeCreateArgs args(const std::string& branch) {
    git_worktree::WorktreeCreateArgs a;
    a.repo_path = repo.string();
    a.parent_workspace_id = "p";
    a.branch = branch;
    a.worktree_path = (root / branch).string();
    a.base_ref = "main";
    return a;
  }
};

void BM_WorktreeCreate10000Files(benchmark::State& state) {
  WorktreeFixture f;
  if (!f.ok) return state.SkipWithError("fixture");
  double ours = 0, theirs = 0;
  int i = 0;
  for (auto _ : state) {
    // Run 0 makes b0 with our code and gb0 with git, side by side under root. Neither is removed,
    // so five runs leave ten extra worktrees.
    auto name = fmt::format("b{}", i++);
    auto t0 = Clock::now();
    auto done = git_worktree::git_worktree_create(f.state, f.admit(), "c", f.args(name));
    auto t = Clock::now() - t0;
    if (!done) return state.SkipWithError(done.error().c_str());
    ours += ms(t);
    // SetIterationTime takes seconds, hence the division. Only our time goes there; git's shows up
    // in the counters alone.
    state.SetIterationTime(ms(t) / 1000);
    auto t1 = Clock::now();
    if (!sh(f.repo, fmt::format("git worktree add -q -b g{} ../g{} main", name, name))) return state.SkipWithError("git");
    theirs += ms(Clock::now() - t1);
  }
  double n = double(state.iterations());
  state.counters["create_ms"] = ours / n;
  state.counters["git_worktree_add_ms"] = theirs / n;
  // A ratio of the two totals: 600 ms against 500 ms gives 1.2, and below 1 means ours was faster.
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_WorktreeCreate10000Files)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The add held by a slow post-checkout hook; the cancel is given once the
// "add" event is out, and the time runs to the "canceled" event.
void BM_WorktreeCancelDuringAdd(benchmark::State& state) {
  WorktreeFixture f;
  if (!f.ok) return state.SkipWithError("fixture");
  // Git runs this hook after the worktree's checkout and waits for it, so the add stays open long
  // enough for the cancel to land inside it.
  if (!sh(f.repo, "printf '#!/bin/sh\\nsleep 30\\n' > .git/hooks/post-checkout && chmod +x .git/hooks/post-checkout"))
    return state.SkipWithError("hook");
  int i = 0;
  double total = 0;
  for (auto _ : state) {
    auto name = fmt::format("x{}", i++);
    {
      std::lock_guard lock(f.events->mutex);
      f.events->stages.clear();
    }
    // The create blocks until it ends, so it needs its own thread. It captures name by reference,
    // which holds because the join comes before the iteration ends.
    std::thread creation([&] { (void)git_worktree::git_worktree_create(f.state, f.admit(), name, f.args(name)); });
    Clock::time_point asked;
    {
      std::unique_lock lock(f.events->mutex);
      // The predicate is tested before sleeping, so an "add" that arrived before this wait began
      // is not missed.
      f.events->cv.wait(lock, [&] { return !f.events->stages.empty() && f.events->stages.back().first == "add"; });
    }
    // Let the hook start before cancelling.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Read after the pause, so the 300 ms are not counted.
    asked = Clock::now();
    git_worktree::cancel_creation(*f.state.worktree_creations, name);
    creation.join();
    std::lock_guard lock(f.events->mutex);
    // Uses the time stamped inside emit, not the time of the join, so whatever the create does
    // after its last event is left out.
    auto t = f.events->stages.back().second - asked;
    total += ms(t);
    state.SetIterationTime(ms(t) / 1000);
  }
  state.counters["cancel_to_event_ms"] = total / double(state.iterations());
}
BENCHMARK(BM_WorktreeCancelDuringAdd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
