// Loading config.json with 12 engines x 200 providers, unsealing every key,
// and resolving a launch provider the way the engine core does before a run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <random>

#include "config/store.hpp"

namespace {

namespace fs = std::filesystem;

// Both benchmarks read this one config. The random suffix on the folder name keeps two runs on the
// same machine from writing to, or removing, each other's files.
struct ConfigFixture {
  fs::path root;
  config::Locations where;
  ConfigFixture() {
    root = fs::temp_directory_path() / ("orvane-config-bench-" + std::to_string(std::random_device{}()));
    where = config::Locations::under(root);
    fs::create_directories(where.app_home);
    config::CliConfig doc;
    for (std::size_t e = 0; e < config::kEngineIds.size(); ++e) {
      auto& section = doc.sections[e];
      // Each engine gets the same 200 ids, so an id is unique only within its section. The key's
      // filler letter cycles with i: provider 27 gets 27 % 26 = 1, so 48 times 'b'.
      for (int i = 0; i < 200; ++i) {
        auto id = "ccswitch_provider" + std::to_string(i);
        section.providers.emplace_back(
            id, nlohmann::ordered_json{{"name", "Provider " + std::to_string(i)},
                                       {"baseUrl", "https://gateway" + std::to_string(i) + ".example/v1"},
                                       {"apiKey", fmt::format("sk-{}", std::string(48, char('a' + i % 26)))},
                                       {"model", "model-" + std::to_string(i)},
                                       {"env", {{"EXTRA_TOKEN", "tok-" + std::to_string(i)}, {"PLAIN", "x"}}}});
      }
      section.current = "ccswitch_provider199";
    }
    // A constructor has no benchmark state to report an error to, so a failed save ends the
    // process before anything is timed against a missing file.
    if (!config::save_cli_config(where, doc)) std::abort();
  }
  ~ConfigFixture() {
    // The error_code overload reports a failed removal without throwing, which would end the
    // process from a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call, which both benchmarks make before their timed loop, so writing the file
// is never counted. It is destroyed at normal exit.
ConfigFixture& config_fixture() {
  static ConfigFixture f;
  return f;
}

void BM_LoadAndUnseal(benchmark::State& state) {
  auto& f = config_fixture();
  for (auto _ : state) {
    auto doc = config::load_cli_config(f.where);
    if (!doc) state.SkipWithError(doc.error().c_str());
    benchmark::DoNotOptimize(doc);
  }
  // Written out by hand: the fixture loops over kEngineIds and a literal 200, so a change to
  // either has to be repeated here.
  state.counters["providers"] = 12 * 200;
  state.counters["file_kB"] = double(fs::file_size(f.where.config_json())) / 1024.0;
}
BENCHMARK(BM_LoadAndUnseal)->Unit(benchmark::kMillisecond);

void BM_ResolveLaunchProvider(benchmark::State& state) {
  auto& f = config_fixture();
  for (auto _ : state) {
    // "provider150" is found by its suffix after a scan of the whole section
    auto r = config::resolve_launch_provider(f.where, "minimax", std::string("provider150"));
    // Two failures are told apart by the result, an error and a success that holds no provider;
    // both end up as the same message.
    if (!r || !*r) state.SkipWithError("resolution failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveLaunchProvider)->Unit(benchmark::kMillisecond);

}  // namespace
