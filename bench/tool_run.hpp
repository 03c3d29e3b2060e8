// A standard tool (git, rg) run beside a benchmark on the same data: its wall
// time and its own peak resident size, output to /dev/null.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace bench_tool {

struct Tool {
  double seconds = 0;
  long max_rss_kb = 0;
  bool ok = false;  // ended normally with 0 or 1 (rg answers 1 when nothing matched)
};

Tool run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench_tool
