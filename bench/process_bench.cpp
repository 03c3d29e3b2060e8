#include <benchmark/benchmark.h>

#include "platform/process.hpp"

namespace {

// One spawn of /bin/true and the wait for its end; the median over the
// repetitions is the figure to read.
void BM_SpawnAndWaitTrue(benchmark::State& state) {
  platform::process::SpawnOptions opts;
  opts.program = "/bin/true";
  for (auto _ : state) {
    auto child = platform::process::spawn(opts);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    auto st = child->wait();
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_SpawnAndWaitTrue)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
