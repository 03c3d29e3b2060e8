// Loading and saving settings.json of a realistic size (about 6 KB).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "settings/app_settings.hpp"
#include "settings/store.hpp"

namespace {

namespace fs = std::filesystem;

// Fixed values throughout, so each run loads and saves the same content.
settings::AppSettings realistic_record() {
  auto s = settings::default_app_settings();
  // The ids are spread by a multiplier: i = 1 gives "group-00001eef-4b1d-9c3e". Every third group,
  // from 0 on, has a path; the others leave it empty.
  for (int i = 0; i < 12; ++i)
    s.workspace_groups.push_back({fmt::format("group-{:08x}-4b1d-9c3e", i * 7919), fmt::format("Project group {}", i), i,
                                  i % 3 ? std::optional<std::string>() : fmt::format("/home/user/copies/{}", i)});
  // The aliases mix in non-ASCII text, so multi-byte characters are part of the work.
  for (int i = 0; i < 24; ++i)
    s.workspace_aliases[fmt::format("/home/user/src/project-{}/checkout", i)] = fmt::format("项目 {}", i);
  for (int i = 0; i < 10; ++i) s.archived_workspaces.push_back(fmt::format("/home/user/old/workspace-{}", i));
  s.enabled_builtin_agent_ids = {"reviewer", "planner", "tester", "writer"};
  for (auto id : settings::kEngineIds) {
    s.default_models[std::string(id)] = fmt::format("{}-model-large-2026", id);
    s.custom_models[std::string(id)] = {fmt::format("{}-custom-a", id), fmt::format("{}-custom-b", id)};
  }
  for (int i = 0; i < 8; ++i) s.beta_features[fmt::format("feature{}", i)] = i % 2;
  s.web_relay_url = "wss://relay.example.invalid/ws";
  s.web_access_token = "0123456789abcdef0123456789abcdef";
  s.pet_position = settings::PetPosition{812.5, 433.0};
  s.extra["claudeBin"] = util::strict_json::Value::of_string("/usr/bin/env");
  s.extra["lastSeenReleaseNotes"] = util::strict_json::Value::of_string("2026.12.1");
  return s;
}

struct SettingsFixture {
  // Has to stay declared before `file`, whose initialiser uses it.
  fs::path dir = fs::temp_directory_path() / fmt::format("orvane-settings-bench-{}", ::getpid());
  fs::path file = dir / "settings.json";
  SettingsFixture() {
    fs::create_directories(dir);
    // Writes the file that BM_LoadAppSettings reads, through the same save function that
    // BM_SaveAppSettings times.
    auto s = realistic_record();
    (void)settings::save_app_settings(s, file);
  }
  ~SettingsFixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The fixture is built and removed outside the loop, so only loading is timed.
void BM_LoadAppSettings(benchmark::State& state) {
  SettingsFixture f;
  state.counters["file_bytes"] = double(fs::file_size(f.file));
  for (auto _ : state) {
    auto s = settings::load_app_settings(f.file);
    if (!s) state.SkipWithError(s.error().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LoadAppSettings)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_SaveAppSettings(benchmark::State& state) {
  SettingsFixture f;
  auto record = realistic_record();
  for (auto _ : state) {
    // A fresh copy lets each save start from the same record; the copying is part of the measured
    // time.
    auto s = record;
    auto r = settings::save_app_settings(s, f.file);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
// Nine repetitions, each with its own fixture, reported as aggregates such as the median.
BENCHMARK(BM_SaveAppSettings)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
