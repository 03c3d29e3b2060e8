// The exit hook's cost: stopping 64 registered runs of three processes each.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>

#include "engine/run/registry.hpp"

namespace {

namespace proc = platform::process;

engine::RunHandles start_run(int i) {
  auto group = proc::KillGroup::create();
  proc::SpawnOptions o;
  o.program = "/bin/bash";
  // bash with two sleeping children: three processes, the last line says all are up.
  o.args = {"-c", "sleep 1000 & sleep 1000 & echo up; wait"};
  o.stdout_mode = proc::Stdio::Pipe;
  if (group) o.group = *group;
  auto child = proc::spawn(o);
  if (!child) return engine::RunHandles::placeholder("failed");
  pollfd p{child->stdout_fd(), POLLIN, 0};
  ::poll(&p, 1, 5000);
  return engine::RunHandles::for_child("run-" + std::to_string(i), std::move(*child), group ? *group : nullptr,
                                       nullptr);
}

void BM_StopSixtyFourRunsAtExit(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    engine::Registries reg;
    for (int i = 0; i < 64; ++i) {
      auto run = start_run(i);
      engine::registry::insert_live_session(reg, run.run_id, run);
    }
    state.ResumeTiming();
    engine::registry::kill_all_children(reg);
  }
}
BENCHMARK(BM_StopSixtyFourRunsAtExit)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
