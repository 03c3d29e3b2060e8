// What the login-shell probe adds to a Codex launch: a real login `bash` with
// an empty profile, one missing env_key; beside the bare probe when nothing is
// missing (no shell at all). Median over the repetitions.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "engine/agents/codex/provider_env.hpp"
#include "platform/env.hpp"

namespace {

namespace fs = std::filesystem;
namespace cpe = engine::codex_provider_env;

struct ProbeHome {
  ProbeHome() {
    auto pattern = (fs::temp_directory_path() / "codex-probe-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
    std::ofstream(path / ".bash_profile");
    std::ofstream(path / "config.toml") << "[model_providers.a]\nenv_key = \"CODEX_PROBE_BENCH_KEY\"\n";
    platform::env::set("HOME", path.string());
    platform::env::set("SHELL", "/bin/bash");
  }
  ~ProbeHome() {
    platform::env::reset("HOME");
    platform::env::reset("SHELL");
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void BM_CodexProbeLoginBash(benchmark::State& state) {
  ProbeHome home;
  cpe::ProbeOptions options;
  options.config_path = home.path / "config.toml";
  const bool provided = state.range(0) == 1;
  for (auto _ : state) {
    engine::ProcessCommand command;
    if (provided) command.env = platform::env::Environment{{"CODEX_PROBE_BENCH_KEY", "set"}};
    cpe::probe_provider_env(command, options);
    benchmark::DoNotOptimize(command);
  }
  state.SetLabel(provided ? "name already provided: no shell" : "login bash, empty profile");
}
BENCHMARK(BM_CodexProbeLoginBash)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace
