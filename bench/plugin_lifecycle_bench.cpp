// plugin_list over 100 installed plugins, each with a manifest to read.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common.hpp"
#include "db/db.hpp"
#include "plugins/lifecycle.hpp"

namespace {

namespace fs = std::filesystem;

// Times listing 100 installed plugins. Setup writes a manifest per plugin and, in the same loop,
// builds the text of the matching plugins.json records, so both sides agree on id and version.
// Each iteration then lists them from the database, the plugin root and that file, and the median
// is reported.
void BM_PluginList100(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-lifecycle-bench");
  auto db = db::Db::open_with_schema(dir.path / "app.db");
  if (!db) return state.SkipWithError("database");
  const auto root = dir.path / "plugins";
  std::string records;
  for (int i = 0; i < 100; ++i) {
    // Three digits with leading zeros: i = 7 gives bench.p007, with version 1.0.7 in both the
    // manifest and the record.
    const auto id = fmt::format("bench.p{:03}", i);
    bench_common::put(root / id / "manifest.json",
                      fmt::format(R"({{"id":"{}","name":"Plugin {}","version":"1.0.{}","tier":"js",)"
                                  R"("permissions":["storage"],"icon":"icon.png"}})",
                                  id, i, i));
    records += fmt::format(R"({}"{}":{{"version":"1.0.{}","enabled":true,"source":"local","permissions":["storage"],)"
                           R"("quarantined":false,"lastError":null,"installedAt":1}})",
                           i ? "," : "", id, i);
  }
  const auto state_path = dir.path / "plugins.json";
  bench_common::put(state_path, R"({"plugins":{)" + records + "}}");
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto rows = plugins::list_plugins(**db, root, state_path);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // Checked after the time is stored, so a failed or short list stops the run without adding to
    // the measured span.
    if (!rows || rows->size() != 100) return state.SkipWithError("list failed");
  }
  std::sort(ms.begin(), ms.end());
  // Relies on the sort above; with 50 runs this is index 25, the upper of the two middle values.
  state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_PluginList100)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
