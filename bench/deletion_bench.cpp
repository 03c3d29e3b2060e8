// Session deletion: how long the history's write lock is held (and so how long
// a scan pass that wants it waits) while a large session goes: a file-backed
// OpenCode session of 2,000 messages with a part folder each, and a Kimi
// session folder of 10,000 files. `rm -rf` of the same paths gives the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "db/db.hpp"
#include "history/deletion.hpp"
#include "history/helpers.hpp"
#include "support/history_home.hpp"
#include "tool_run.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using testing_support::HistoryHome;
using testing_support::ScopedHistoryEnvironment;

using bench_tool::seconds_since;

using bench_common::put;
struct Layout {
  std::string engine, id;
  fs::path file_path;          // the row's transcript
  std::vector<fs::path> paths;  // what rm -rf removes for the same result
  std::size_t files = 0;
};

// 2,000 messages, each with its own part folder of two parts.
Layout opencode_layout(const fs::path& home) {
  fs::path storage = home / ".local/share/opencode/storage";
  Layout l{"opencode", "ses_bench", storage / "session/p1/ses_bench.json", {}, 0};
  fs::create_directories(l.file_path.parent_path());
  put(l.file_path, "{\"id\":\"ses_bench\",\"directory\":\"/w\"}");
  fs::path messages = storage / "message/ses_bench";
  fs::create_directories(messages);
  l.paths = {l.file_path, messages};
  l.files = 1;
  for (int m = 0; m < 2000; ++m) {
    std::string mid = "msg_" + std::to_string(m);
    put(messages / (mid + ".json"), "{\"id\":\"" + mid + "\",\"sessionID\":\"ses_bench\",\"role\":\"user\"}");
    fs::path parts = storage / "part" / mid;
    fs::create_directories(parts);
    for (int p = 0; p < 2; ++p)
      put(parts / ("prt_" + std::to_string(p) + ".json"), "{\"type\":\"text\",\"text\":\"" + std::string(200, 'x') + "\"}");
    l.paths.push_back(parts);
    l.files += 3;
  }
  return l;
}

// 10,000 files: the transcript and 9,999 more in 100 folders.
Layout kimi_layout(const fs::path& home) {
  fs::path folder = home / ".kimi/sessions/k1";
  Layout l{"kimi", "k1", folder / "agents/main/wire.jsonl", {folder}, 10'000};
  fs::create_directories(l.file_path.parent_path());
  put(l.file_path, "{}\n");
  for (int d = 0; d < 100; ++d) fs::create_directories(folder / "tool-results" / std::to_string(d));
  for (int f = 1; f < 10'000; ++f)
    put(folder / "tool-results" / std::to_string(f % 100) / (std::to_string(f) + ".txt"), std::string(200, 'y'));
  return l;
}

struct Hold {
  double held_s = 0;  // the deletion's whole run (the lock is taken right after the engine check)
  double wait_s = 0;  // how long a writer that found the lock held waited for it
};

Hold delete_held(db::Db& db, const Layout& l, std::string& error) {
  std::atomic<bool> done{false};
  Hold h;
  std::thread deleter([&] {
    auto start = clock_type::now();
    auto r = history::delete_session_files(db, l.engine, l.id);
    h.held_s = seconds_since(start);
    if (!r) error = r.error();
    done = true;
  });
  auto& lock = history::write_lock();
  while (!done.load()) {
    if (lock.try_lock()) {
      lock.unlock();
      std::this_thread::yield();
      continue;
    }
    auto start = clock_type::now();
    lock.lock();
    h.wait_s = seconds_since(start);
    lock.unlock();
    break;
  }
  deleter.join();
  return h;
}

using bench_common::median;
void run(benchmark::State& state, Layout (*make)(const fs::path&)) {
  fs::path root = fs::temp_directory_path() / ("orvane-delete-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  HistoryHome h(root / "home");
  ScopedHistoryEnvironment env(h);
  auto db = db::Db::open_with_schema(root / "app.db").value();
  std::vector<double> held, waited, rm;
  std::size_t files = 0;
  for (auto _ : state) {
    Layout l = make(h.home());
    files = l.files;
    {
      auto locked = db->lock();
      SQLite::Statement q(locked.conn(),
                          "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, "
                          "file_mtime_ms) VALUES(?1, ?2, '/w', ?3, 1, 1)");
      q.bind(1, l.engine);
      q.bind(2, l.id);
      q.bind(3, l.file_path.string());
      q.exec();
    }
    std::string error;
    auto hold = delete_held(*db, l, error);
    if (!error.empty() || fs::exists(l.file_path)) {
      state.SkipWithError(error.empty() ? "the transcript is still there" : error.c_str());
      break;
    }
    held.push_back(hold.held_s);
    waited.push_back(hold.wait_s);
    state.SetIterationTime(hold.held_s);

    // The same paths removed by rm -rf.
    Layout again = make(h.home());
    std::ofstream list(root / "paths.list");
    for (auto& p : again.paths) list << p.string() << "\n";
    list.close();
    auto start = clock_type::now();
    if (std::system(("xargs -d '\\n' rm -rf < '" + (root / "paths.list").string() + "'").c_str()) != 0) {
      state.SkipWithError("rm -rf failed");
      break;
    }
    rm.push_back(seconds_since(start));
  }
  state.counters["files"] = double(files);
  state.counters["lock_held_ms"] = median(held) * 1000;
  state.counters["scan_wait_ms"] = median(waited) * 1000;
  state.counters["rm_rf_ms"] = median(rm) * 1000;
  state.counters["held_to_rm_ratio"] = median(held) / median(rm);
  fs::remove_all(root);
}

void BM_DeleteOpencodeSession2000Messages(benchmark::State& state) { run(state, opencode_layout); }
BENCHMARK(BM_DeleteOpencodeSession2000Messages)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_DeleteKimiFolder10000Files(benchmark::State& state) { run(state, kimi_layout); }
BENCHMARK(BM_DeleteKimiFolder10000Files)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
