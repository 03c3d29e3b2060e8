// What finding an agent's program costs a turn once the search folders' lifetime
// has passed: the folders computed again, npm's global prefix among them, with
// the machine's real npm, HOME and PATH. Beside it one `npm config get prefix`
// run the way a shell would, the cost of the child process alone.
#include <benchmark/benchmark.h>

#include <chrono>

#include "common.hpp"
#include "engine/run/resolve.hpp"

namespace {

void BM_SearchFoldersAfterTheirLifetime(benchmark::State& state) {
  auto now = engine::resolve::Clock::now();
  engine::resolve::ResolverConfig config;
  config.now = [&now] { return now; };
  config.npm_probe = engine::resolve::run_npm_prefix_probe;
  engine::resolve::Resolver resolver(config);
  (void)resolver.cached_search_dirs();  // the start-up's own lookup
  std::vector<double> lookup_ms, npm_ms;
  for (auto _ : state) {
    now += engine::resolve::kCacheLifetime + std::chrono::seconds(1);
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(resolver.cached_search_dirs());
    lookup_ms.push_back(bench_common::ms_since(start));
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    (void)std::system("npm config get prefix >/dev/null 2>&1");
    npm_ms.push_back(bench_common::ms_since(start));
    state.ResumeTiming();
  }
  state.counters["lookup_median_ms"] = bench_common::median(lookup_ms);
  state.counters["lookup_p90_ms"] = bench_common::quantile(lookup_ms, 0.9);
  state.counters["npm_config_get_prefix_median_ms"] = bench_common::median(npm_ms);
  state.counters["probe_runs"] = resolver.probe_runs();
}
BENCHMARK(BM_SearchFoldersAfterTheirLifetime)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

}  // namespace
