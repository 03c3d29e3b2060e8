// One collection pass over a process table of 1,000 entries.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "metrics/metrics.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;

using bench_common::put;
// Building inside the static's initializer writes the tree once per process, and later calls just
// return the same path. The pid in the folder name keeps concurrent runs apart.
fs::path proc_fixture() {
  static fs::path root = [] {
    auto r = fs::temp_directory_path() / ("orvane-metrics-bench-" + std::to_string(::getpid()));
    fs::remove_all(r);
    put(r / "meminfo", "MemTotal: 16000000 kB\nMemAvailable: 8000000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    put(r / "stat", "cpu  100 0 0 100 0 0 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\nbtime 1700000000\n");
    for (int pid = 100; pid < 1100; ++pid) {
      // Pids 101 to 159 have parent 100, so the tree under `main_pid` is 60 processes with its
      // root counted.
      int ppid = pid == 100 ? 1 : (pid < 160 ? 100 : 1);  // 60 descendants, the rest unrelated
      // Ten pids match, 194 to 1067, and none of them is a child of pid 100.
      const char* name = pid % 97 == 0 ? "WebKitWebProcess" : "proc";
      // In the proc stat layout the last placeholder is utime, so each process gets a different
      // CPU time.
      put(r / std::to_string(pid) / "stat",
          fmt::format("{} ({}) S {} 1 1 0 -1 0 0 0 0 0 {} 0 0 0 20 0 1 0 100 1000 10\n", pid, name, ppid, pid));
      put(r / std::to_string(pid) / "statm", "1000 10 0 0 0 0 0\n");
    }
    return r;
  }();
  return root;
}

void BM_MetricsPass(benchmark::State& state) {
  // The fixture is written here, before the timed loop, and one context serves every pass.
  metrics::SamplerContext ctx{platform::sysinfo::ProcFs(proc_fixture())};
  ctx.main_pid = 100;
  for (auto _ : state) {
    auto s = metrics::collect_sample(ctx);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MetricsPass)->Unit(benchmark::kMillisecond);

void BM_MetricsPassRealProc(benchmark::State& state) {
  metrics::SamplerContext ctx{platform::sysinfo::ProcFs("/proc")};
  ctx.main_pid = std::uint32_t(::getpid());
  for (auto _ : state) {
    auto s = metrics::collect_sample(ctx);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MetricsPassRealProc)->Unit(benchmark::kMillisecond);

}  // namespace
