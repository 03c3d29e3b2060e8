// Git fixtures for the benchmarks, made with the git command line, and the
// way they are timed beside it.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common.hpp"

namespace bench_git {

// Runs one shell script in `dir` under a fixed identity and without the user's
// git configuration; false (with the script's standard error printed) on failure.
bool sh(const std::filesystem::path& dir, const std::string& script);

// Real source text of `bytes` bytes, up to the end of the line there: the C
// headers this machine's packages install under /usr/include, in the order of
// their names, those of UTF-8 with plain line feeds; empty when there are too
// few.
std::string header_text(std::size_t bytes);

// Times `ours` (the benchmark's manual time) and `theirs` on the same tree,
// the side that runs first alternating from one iteration to the next; puts
// both medians and the ratio's median and range. False where a run failed.
template <class Ours, class Theirs>
bool alternate(benchmark::State& state, Ours&& ours, Theirs&& theirs, const char* git_counter) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> mine, git, ratios;
  for (auto _ : state) {
    const bool ours_first = mine.size() % 2 == 0;
    double t_ours = 0, t_git = 0;
    for (int side = 0; side < 2; ++side) {
      const bool our_turn = (side == 0) == ours_first;
      auto t0 = Clock::now();
      bool ok = our_turn ? ours() : theirs();
      (our_turn ? t_ours : t_git) = bench_common::ms_since(t0);
      if (!ok) {
        state.SkipWithError("a run failed");
        return false;
      }
    }
    state.SetIterationTime(t_ours / 1000);
    mine.push_back(t_ours);
    git.push_back(t_git);
    ratios.push_back(t_ours / t_git);
  }
  state.counters["ours_median_ms"] = bench_common::median(mine);
  state.counters[git_counter] = bench_common::median(git);
  state.counters["ratio_ours_over_git"] = bench_common::median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  return true;
}

}  // namespace bench_git
