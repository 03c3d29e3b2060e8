// Installing a plugin of 2,000 files and 200 MiB (the largest 16 MiB) beside
// `cp -r` of the same folder, and one locked read-change-save of a plugins.json
// of 100 plugins.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common.hpp"
#include "plugins/install.hpp"
#include "plugins/state.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;

// Times installing a large plugin folder beside a plain recursive copy, and one locked read,
// change and save of the plugin state file. The install benchmark builds its source tree once,
// then alternates an install with a cp of the same tree, removing both results so each round
// starts fresh. It also tracks how far resident memory rises during an install. The state
// benchmark saves 100 records once and then rewrites that file in every iteration.
constexpr std::uint64_t kTotalBytes = 200ull << 20;
constexpr std::uint64_t kLargest = 16ull << 20;

void fill_plugin(const fs::path& src) {
  bench_common::put(src / "manifest.json",
                    R"({"id":"bench.plugin","name":"Bench","version":"1.0.0","tier":"js","permissions":["storage"]})");
  bench_common::put(src / "main.js", bench_common::code_text(4096, 1));
  bench_common::put(src / "assets" / "large.bin", std::string(kLargest, 'L'));
  // What is left after the large file is shared by 1,997 files, which with the manifest, main.js
  // and large.bin make 2,000. That is 96,613 bytes each; the division drops a remainder of 1,823
  // bytes.
  const std::uint64_t each = (kTotalBytes - kLargest) / 1997;
  const std::string body(each, 'x');
  // Forty folders; i = 41 becomes lib/d01/f0041.js.
  for (int i = 0; i < 1997; ++i) bench_common::put(src / fmt::format("lib/d{:02}/f{:04}.js", i % 40, i), body);
}

void BM_PluginInstall2000Files200MiB(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-plugins-bench");
  const auto src = dir.path / "src";
  fill_plugin(src);
  // Kept here as well as in the request, so the batch count can be read after the loop.
  auto events = std::make_shared<bench_common::CountingTarget>();
  plugins::InstallRequest request;
  request.source = src;
  request.source_label = "local";
  request.root = dir.path / "home" / "plugins";
  request.state_path = dir.path / "home" / "plugins.json";
  request.emitter = events;
  double ours_s = 0, tool_s = 0;
  long rss_growth = 0;
  for (auto _ : state) {
    // Peak resident size restarts from now, so the fixture's own buffers do not count.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Taken after the peak is reset and before the install, as the base that the later peak is
    // compared with.
    const long before = bench_common::status_kib("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    auto info = plugins::install_plugin(request);
    ours_s += bench_tool::seconds_since(start);
    // Keeps the largest growth of all rounds, not the average.
    rss_growth = std::max(rss_growth, bench_common::status_kib("VmHWM:") - before);
    if (!info) state.SkipWithError(info.error().c_str());
    state.PauseTiming();
    // If the old copy stayed, cp -r would put the tree inside it as copy/src instead of making the
    // same layout again.
    fs::remove_all(dir.path / "copy");
    // Each round a first install, as cp makes a fresh copy: removing the
    // previous version is not part of either figure.
    fs::remove_all(request.root / "bench.plugin");
    auto t = bench_tool::run_tool({"cp", "-r", src.string(), (dir.path / "copy").string()}, dir.path);
    if (!t.ok) state.SkipWithError("cp failed");
    tool_s += t.seconds;
    state.ResumeTiming();
  }
  bench_tool::ms_beside_tool(state, ours_s, tool_s, "cp_r");
  state.counters["rss_growth_kib"] = static_cast<double>(rss_growth);
  state.counters["events_per_install"] = static_cast<double>(events->batches.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PluginInstall2000Files200MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PluginsStateLockLoadSave100(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-plugins-bench");
  const auto path = dir.path / "plugins.json";
  plugins::PluginsState s;
  for (int i = 0; i < 100; ++i) {
    auto& r = s.plugins[fmt::format("vendor.plugin-{:03}", i)];
    // Replaces the whole record, so it must come before the version and permissions are set or it
    // would wipe them.
    r = plugins::default_record("local");
    r.version = "1.2.3";
    r.permissions = {"storage", "ui:page", "network:api.example.com:443", "exec:git", "host:window"};
    s.asset_directories[fmt::format("vendor.plugin-{:03}", i)] = {{"g1", "/home/user/pictures"}};
  }
  (void)plugins::save_state(path, s);
  std::vector<double> runs;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Taken before the read and held by a local until the end of the loop body, so it spans the
    // read, the change and the save.
    auto lock = plugins::lock_state(path);
    auto loaded = plugins::read_state(path);
    if (!lock || !loaded) state.SkipWithError("lock or read failed");
    // Flips one flag, so the state saved differs from the state just read in every round.
    loaded->plugins.begin()->second.enabled ^= true;
    if (!plugins::save_state(path, *loaded)) state.SkipWithError("save failed");
    runs.push_back(bench_common::ms_since(start));
  }
  state.counters["median_ms"] = bench_common::median(runs);
  // The size on disk after the last save, to set the median time against.
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_PluginsStateLockLoadSave100)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
