// The update runner's line reading under a talkative installer: 50 MB of short
// lines (events per second and the run's peak memory, against `wc -l` reading
// the same stream), and 1 GB without a line feed (memory must stay flat).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "cli_lifecycle/cli_lifecycle.hpp"
#include "core/event_sink.hpp"
#include "common.hpp"

namespace {

using bench_common::CountingTarget;
// Peak resident memory since the last reset, in KiB.
using bench_common::peak_rss_kib;
long current_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

engine::ProcessCommand shell_command(const std::string& script) { return {"/bin/sh", {"-c", script}, std::nullopt, {}}; }

const char* kFiftyMegabytes = "yes ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                              " 2>/dev/null | head -c 52428800";

// One run of the script through the update runner: wall seconds and the growth
// of resident memory at its peak over the resident memory before it, in KiB.
struct RunFigures {
  double seconds = 0;
  long peak_growth_kib = 0;
  std::optional<std::string> error;
};
RunFigures measure_run(const std::string& script) {
  auto target = std::make_shared<CountingTarget>();
  cli_lifecycle::ProgressReporter reporter(target, "bench", "kimi");
  reset_peak_rss();
  long before = current_rss_kib();
  auto started = std::chrono::steady_clock::now();
  auto out = cli_lifecycle::run_streamed(shell_command(script), std::chrono::minutes(5), reporter);
  RunFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  f.peak_growth_kib = peak_rss_kib() - before;
  if (!out) f.error = out.error();
  return f;
}

void BM_UpdateRunFiftyMegabytesOfLines(benchmark::State& state) {
  double seconds = 0;
  long peak_growth = 0;
  for (auto _ : state) {
    auto f = measure_run(kFiftyMegabytes);
    if (f.error) {
      state.SkipWithError(f.error->c_str());
      break;
    }
    seconds += f.seconds;
    peak_growth = std::max(peak_growth, f.peak_growth_kib);
  }
  // 101-byte lines, one event each.
  state.counters["events_per_s"] = static_cast<double>(state.iterations()) * (52428800.0 / 101) / seconds;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_growth) / 1024;
  // The same stream read by a standard line counter.
  auto started = std::chrono::steady_clock::now();
  if (std::system((std::string(kFiftyMegabytes) + " | wc -l > /dev/null").c_str()) == 0) {
    double wc = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["ratio_to_wc_l"] = (seconds / static_cast<double>(state.iterations())) / wc;
  }
}
BENCHMARK(BM_UpdateRunFiftyMegabytesOfLines)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UpdateRunOneGigabyteWithoutLineFeed(benchmark::State& state) {
  RunFigures f;
  for (auto _ : state) {
    f = measure_run("head -c 1073741824 /dev/zero | tr '\\0' n");
    if (f.error) state.SkipWithError(f.error->c_str());
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(f.peak_growth_kib) / 1024;
  state.counters["MiB_per_s"] = 1024.0 / f.seconds;
}
BENCHMARK(BM_UpdateRunOneGigabyteWithoutLineFeed)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
