// A standard tool (git, rg) run beside a benchmark on the same data: its wall
// time and its own peak resident size, output to /dev/null.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_tool {

struct Tool {
  double seconds = 0;
  long max_rss_kb = 0;
  double cpu_seconds = 0;  // user and system time of the tool and what it waited for
  bool ok = false;  // ended normally with 0 or 1 (rg answers 1 when nothing matched)
};

Tool run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Per iteration: our milliseconds, the tool's ("<tool>_ms") and their ratio
// ("ratio_to_<tool>", 0 when the tool took no time).
inline void ms_beside_tool(benchmark::State& state, double ours_s, double tool_s, const std::string& tool) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_s * 1000 / n;
  state.counters[tool + "_ms"] = tool_s * 1000 / n;
  state.counters["ratio_to_" + tool] = tool_s > 0 ? ours_s / tool_s : 0;
}

}  // namespace bench_tool
