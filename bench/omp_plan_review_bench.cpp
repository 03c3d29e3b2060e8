// oh-my-pi's plan look-up: an artifacts folder of 2,000 files and a 1 MiB plan
// checked against its preview.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/agents/pi_family/omp_plan_review.hpp"

namespace {

namespace fs = std::filesystem;

// Times review_plan_elicitation over a folder built once, before the loop. The request is titled
// "Roadmap" while the file is PLAN.md with the heading "The plan", so the preview is the only text
// the two share.
void BM_OmpPlanLookup(benchmark::State& state) {
  std::string templ = (fs::temp_directory_path() / "omp-plan-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return state.SkipWithError("mkdtemp failed");
  const fs::path dir = templ;
  // Covers the early returns below as well. The error_code overload keeps a failed removal from
  // throwing out of a destructor.
  struct Remove {
    fs::path p;
    ~Remove() { std::error_code ec; fs::remove_all(p, ec); }
  } remove{dir};
  engine::omp_acp::PlanLookup lookup;
  lookup.home = (dir / "home").string();
  lookup.temp_dir = dir / "tmp";
  auto ws = dir / "home" / "ws";
  auto local = dir / "home" / ".omp" / "agent" / "sessions" / "-ws" / "2026_S1" / "local";
  fs::create_directories(ws);
  fs::create_directories(local);
  for (int i = 0; i < 2000; ++i)
    std::ofstream(local / ("note-" + std::to_string(i) + (i % 10 == 0 ? "-plan.md" : ".md"))) << "x";
  // Each added line is 41 bytes and the loop stops at 1,048,512 or more, so the plan ends at
  // 1,048,552 bytes at most, still under 1 MiB.
  std::string plan = "# The plan\n";
  while (plan.size() < (1u << 20) - 64) plan += "a line of the plan, long enough to count\n";
  std::ofstream(local / "PLAN.md") << plan;
  std::string preview;
  std::size_t at = 0;
  for (int i = 0; i < 12; ++i) at = plan.find('\n', at) + 1;
  // `at` is one past the twelfth newline, so this keeps the heading and eleven lines, then puts
  // the ellipsis on a line of its own.
  preview = plan.substr(0, at - 1) + "\n…";
  engine::omp_acp::Json params = {
      {"mode", "form"},
      {"message", "Approve plan \"Roadmap\" and start implementation?\n\n" + preview},
      {"requestedSchema", {{"properties", {{"value", {{"enum", {"Approve and execute", "Refine plan"}}}}}}}}};
  for (auto _ : state) {
    auto got = engine::omp_acp::review_plan_elicitation("r", ws, "S1", engine::omp_acp::Json(1), params, lookup);
    if (!got) return state.SkipWithError(got.error().c_str());
    benchmark::DoNotOptimize(got->review.content.data());
  }
}
BENCHMARK(BM_OmpPlanLookup)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
