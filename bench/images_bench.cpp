// Image attachments and the Claude executable scan: loading and encoding an
// 8 MiB image, validating an 11 MB data URL, and scanning a 200 MB program,
// first and cached. Where a standard tool does the same work (base64, grep),
// its time on the same data is reported beside ours as a ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/agents/claude/models.hpp"
#include "engine/run/images.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;

// The files are written once and shared by all four benchmarks, and the folder is removed at exit.
// The fixed seed gives the same bytes in each run.
struct ImagesFixture {
  fs::path root = fs::temp_directory_path() / ("orvane-images-bench-" + std::to_string(std::random_device{}()));
  fs::path image, bundle;
  std::string data_url;
  ImagesFixture() {
    fs::create_directories(root);
    image = root / "shot.png";
    std::string bytes(engine::images::kMaxImageBytes, '\0');
    std::mt19937 rng(1);
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Base64 turns each 3 bytes into 4 characters: 8,388,608 bytes give 11,184,812, and the 22 of
    // the prefix make 11,184,834.
    data_url = "data:image/png;base64," + util::base64_encode(bytes);
    // 200 MB of noise with the release's tables near the end.
    bundle = root / "claude";
    std::ofstream out(bundle, std::ios::binary);
    // One random MiB is written 200 times over, so only that much noise has to be generated.
    std::string chunk(1 << 20, '\0');
    for (auto& b : chunk) b = static_cast<char>(rng() % 250);
    for (int i = 0; i < 200; ++i) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      // The table follows the 151st chunk, so a scan from the start passes 151 MiB of noise before
      // it, and 49 MiB lie after it.
      if (i == 150) {
        out << R"(id:"claude-opus-9",family:"opus",display_name:"Opus 9",)"
            << R"(aliases:{opus:{default:"claude-opus-9",per_provider:{bedrock:"us.opus-9"}},sonnet:{default:"s-8"}},best:"claude-opus-9")";
      }
    }
  }
  ~ImagesFixture() {
    std::error_code ec;
    // Failure is reported through ec and ignored; an exception leaving a destructor would end the
    // process.
    fs::remove_all(root, ec);
  }
};

ImagesFixture& images_fixture() {
  static ImagesFixture f;
  return f;
}

// Seconds one shell command takes (best of three).
double tool_seconds(const std::string& command) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    // A failing or missing tool yields 0, so its counter shows 0 and not the time of a failed
    // command.
    if (std::system(command.c_str()) != 0) return 0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void BM_LoadAndEncode8MiBImage(benchmark::State& state) {
  auto& f = images_fixture();
  for (auto _ : state) {
    auto loaded = engine::images::load_image_reference(f.image.string(), f.root);
    if (!loaded) state.SkipWithError(loaded.error().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  // Measured after the loop, so the tool's runs stay out of the benchmark's own time.
  state.counters["base64_tool_ms"] = tool_seconds("base64 -w0 '" + f.image.string() + "' > /dev/null") * 1000;
}
BENCHMARK(BM_LoadAndEncode8MiBImage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Validate11MBDataUrl(benchmark::State& state) {
  auto& f = images_fixture();
  for (auto _ : state) {
    auto loaded = engine::images::load_image_reference(f.data_url, f.root);
    if (!loaded) state.SkipWithError(loaded.error().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["chars"] = double(f.data_url.size());
}
BENCHMARK(BM_Validate11MBDataUrl)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ScanClaude200MBFirst(benchmark::State& state) {
  auto& f = images_fixture();
  // Each round adds a second to the time of the round before, not to the clock, so the file has a
  // new modification time every round and the table cached for the last one does not answer.
  auto t = fs::last_write_time(f.bundle);
  for (auto _ : state) {
    state.PauseTiming();
    t += std::chrono::seconds(1);  // a touched file is scanned again
    fs::last_write_time(f.bundle, t);
    state.ResumeTiming();
    auto table = engine::models::claude::parse_bundle_model_table(f.bundle);
    if (!table) state.SkipWithError("no table");
    benchmark::DoNotOptimize(table);
  }
  // -c makes grep go through the whole file to count, and -a has it treat the binary noise as
  // text.
  state.counters["grep_ms"] =
      tool_seconds("grep -caP 'id:\"([^\"]+)\",family:\"[a-z]+\",display_name:\"([^\"]+)\"' '" + f.bundle.string() +
                   "' > /dev/null") * 1000;
}
BENCHMARK(BM_ScanClaude200MBFirst)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScanClaude200MBCached(benchmark::State& state) {
  auto& f = images_fixture();
  // This untimed call fills the cache, and the loop leaves the file's time alone, so it measures
  // the cached answer even when this benchmark runs by itself.
  engine::models::claude::parse_bundle_model_table(f.bundle);
  for (auto _ : state) benchmark::DoNotOptimize(engine::models::claude::parse_bundle_model_table(f.bundle));
}
BENCHMARK(BM_ScanClaude200MBCached)->Unit(benchmark::kMicrosecond);

}  // namespace
