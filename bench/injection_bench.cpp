// The workspace entry of an omp run: one injection and its release on an
// `mcp.json` of 200 servers, and the start-up clean-up of 1,000 records spread
// over 100 files.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "computer_use/injection.hpp"
#include "platform/env.hpp"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Generates `mcp.json` texts of numbered stdio servers in a scratch folder and times the injection
// calls on them. Both benchmarks point HOME into that folder before they touch anything and reset
// it after the loop. Each takes its own steady-clock samples, one a pass, and reports their median
// beside the library's own times. Numbering starts at `first`, so servers_file(10) holds server-0
// to server-9, the names the clean-up records must carry.
ojson servers_file(int n, int first = 0) {
  ojson servers = ojson::object();
  for (int i = first; i < first + n; ++i)
    servers["server-" + std::to_string(i)] = ojson{{"type", "stdio"}, {"command", "/usr/bin/tool"}, {"args", {"-x", std::to_string(i)}}};
  return ojson{{"mcpServers", std::move(servers)}};
}

// The file is put once, before the loop, so each later injection starts from what the release
// before it left.
void BM_InjectReleaseOn200Servers(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-inject");
  platform::env::set("HOME", (dir.path / "home").string());
  auto ws = dir.path / "ws";
  bench_common::put(ws / ".omp" / "mcp.json", servers_file(200).dump(2));
  auto entry = computer_use::computer_server_entry_with("/opt/desk/orvane-desk", "http://127.0.0.1:1", "t");
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto holds = computer_use::inject_computer_server(ws, {entry});
    if (!holds) {
      state.SkipWithError(holds.error().c_str());
      // Leaves only the loop, so that HOME is still reset below.
      break;
    }
    computer_use::release_mcp_injections(*holds);
    samples.push_back(bench_common::ms_since(t0));
  }
  state.counters["median_ms"] = bench_common::median(samples);
  platform::env::reset("HOME");
}
BENCHMARK(BM_InjectReleaseOn200Servers)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CleanupOf1000RecordsIn100Files(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-cleanup");
  platform::env::set("HOME", (dir.path / "home").string());
  std::vector<double> samples;
  for (auto _ : state) {
    // Files and records are built anew for each pass, outside the timed part: 100 files with 10
    // records each make the 1,000.
    state.PauseTiming();
    std::vector<computer_use::InjectionRecord> records;
    for (int f = 0; f < 100; ++f) {
      auto file = dir.path / ("ws" + std::to_string(f)) / ".omp" / "mcp.json";
      bench_common::put(file, servers_file(10).dump(2));
      for (int s = 0; s < 10; ++s) records.push_back({file.string(), true, 1, "server-" + std::to_string(s)});
    }
    computer_use::save_injection_records(records);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    computer_use::cleanup_injections();
    samples.push_back(bench_common::ms_since(t0));
  }
  state.counters["median_ms"] = bench_common::median(samples);
  platform::env::reset("HOME");
}
BENCHMARK(BM_CleanupOf1000RecordsIn100Files)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
