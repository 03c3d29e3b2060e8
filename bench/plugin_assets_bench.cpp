// Plugin bundle assets: 2,000 reads of a 200 KB main.js spread over 200
// plugins, each authorised twice against plugins.json as a real request is.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common.hpp"
#include "plugins/asset_protocol.hpp"

namespace {

namespace fs = std::filesystem;
namespace pap = plugins::asset_protocol;

// Measures reading a plugin's script in process. Setup writes 200 plugin folders with the same 200
// KB file and one plugins.json that enables them all with the bundle permission. The loop then
// asks for the script 2,000 times, timing each call by itself, and the sorted times give the
// median and the 99th percentile, which are printed rather than set as counters.
void BM_BundleAsset200KB(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-assets-bench");
  const fs::path app = dir.path / "app";
  std::string plugins = "{\"plugins\":{";
  const std::string script(200 * 1024, 'j');
  for (int i = 0; i < 200; ++i) {
    const std::string id = fmt::format("bench.p{}", i);
    // The comma goes before every entry but the first; the two closing braces are added when the
    // file is written.
    if (i) plugins += ",";
    plugins += fmt::format(R"("{}":{{"version":"1.0.0","enabled":true,"source":"local","permissions":["assets:bundle"],)"
                           R"("quarantined":false,"lastError":null,"installedAt":1}})",
                           id);
    bench_common::put(app / "plugins" / id / "main.js", script);
  }
  bench_common::put(app / "plugins.json", plugins + "}}");
  const plugins::storage::StorageRoots roots{app, dir.path / "program"};
  std::vector<double> times;
  for (auto _ : state) {
    // Cleared so that the percentiles cover one iteration's requests only.
    times.clear();
    for (int i = 0; i < 2000; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = pap::read_local_asset(app / "plugins.json", app / "plugins", roots, fmt::format("bench.p{}", i % 200),
                                     pap::Bundle{"main.js"});
      times.push_back(bench_common::ms_since(t0));
      if (!std::holds_alternative<pap::AssetBody>(r)) return state.SkipWithError("bundle read failed");
    }
  }
  // The percentile below is picked by position, so the order matters: with 2,000 times, index 1980
  // has 1,980 values at or before it in the sort.
  std::sort(times.begin(), times.end());
  fmt::print("bundle asset 200 KB in process: median {:.3f} ms, p99 {:.3f} ms over 2,000 requests\n",
             bench_common::median(times), times[times.size() * 99 / 100]);
}
BENCHMARK(BM_BundleAsset200KB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
