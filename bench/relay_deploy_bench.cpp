// Writing the relay deploy pack (a stored ZIP of three texts, written
// atomically), beside `zip -0` storing the same three files in the same run.
#include <benchmark/benchmark.h>

#include "common.hpp"
#include "relay/deploy.hpp"
#include "relay/worker.hpp"
#include "tool_run.hpp"

namespace {

// Each pass writes the pack once and then has zip store the same texts, both timed by hand so the
// counters can compare them. The same output path is written again on every pass.
void BM_RelayDeployPackWrite(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-bench-pack");
  const std::string key = "23456789BCDFGHJKLMNPQRSTVWXZ2345";
  // The texts are laid out under the names the archive uses, because zip takes them from disk
  // relative to this directory.
  bench_common::put(dir.path / "pallix-relay" / "README.txt", relay::deploy_pack_readme());
  bench_common::put(dir.path / "pallix-relay" / "wrangler.toml", relay::deploy_pack_wrangler_toml(key));
  bench_common::put(dir.path / "pallix-relay" / "src" / "index.js", std::string(relay::WORKER_SOURCE));
  const auto ours_path = (dir.path / "ours.zip").string();
  // Stored without compression (-0) and without extra file attributes (-X), quietly.
  const std::vector<std::string> zip = {"zip", "-0", "-q", "-X", "tool.zip", "pallix-relay/README.txt",
                                        "pallix-relay/wrangler.toml", "pallix-relay/src/index.js"};
  double ours_s = 0, tool_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto written = relay::write_deploy_pack(ours_path, std::string_view(key));
    ours_s += bench_tool::seconds_since(start);
    if (!written) state.SkipWithError("the pack was not written");
    // zip runs with the timer paused, so the benchmark's own time covers only our writer.
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove(dir.path / "tool.zip", ec);  // zip would update an archive that exists
    auto t = bench_tool::run_tool(zip, dir.path);
    if (!t.ok) state.SkipWithError("zip failed");
    tool_s += t.seconds;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  // Seconds over all passes turned into microseconds per pass: 0.05 s over 200 passes is 250.
  state.counters["ours_us"] = ours_s * 1e6 / n;
  state.counters["zip_us"] = tool_s * 1e6 / n;
  state.counters["ratio_to_zip"] = tool_s > 0 ? ours_s / tool_s : 0;
  state.counters["pack_bytes"] = double(std::filesystem::file_size(ours_path));
}
BENCHMARK(BM_RelayDeployPackWrite)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace
