// The skill usage scan over 2,000 transcripts of 1 GB in all, one line in a
// hundred calling the Skill tool, beside `grep -c -F` of the tool's name over
// the same files: the scan's time, its throughput and how much its resident
// memory grew; then the answer from the cache over the same folder.
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common.hpp"
#include "platform/env.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/usage.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;
constexpr std::size_t kFileBytes = 500'000;  // 2,000 of them: 1 GB

// A folder of transcripts made once for both benchmarks, with the variables
// that point the scan at it.
struct UsageCorpus {
  bench_common::BenchDir dir{"orvane-usage"};
  double mb = 0;
  UsageCorpus() {
    const std::string filler = std::string(R"({"type":"user","message":{"role":"user","content":")") +
                               std::string(900, 'x') + "\"}}\n";
    std::uint64_t bytes = 0;
    int call = 0;
    for (int f = 0; f < kFiles; ++f) {
      const fs::path path = dir.path / "claude" / "projects" / fmt::format("p{:02}", f % 50) / fmt::format("s{:04}.jsonl", f);
      fs::create_directories(path.parent_path());
      std::string text;
      text.reserve(kFileBytes + 2000);
      for (int line = 0; text.size() < kFileBytes; ++line) {
        if (line % 100 == 99)
          text += fmt::format(R"({{"type":"assistant","timestamp":"2025-01-01T00:00:{:02}Z","message":{{"content":[)"
                              R"({{"type":"tool_use","id":"toolu_{}","name":"Skill","input":{{"skill":"skill-{}"}}}}],)"
                              R"("usage":{{"input_tokens":{},"output_tokens":7}}}}}})"
                              "\n",
                              call % 60, call, call % 40, 100 + call % 13),
              ++call;
        else
          text += filler;
      }
      std::ofstream(path, std::ios::binary) << text;
      bytes += text.size();
    }
    mb = double(bytes) / 1e6;
    platform::env::set("CLAUDE_CONFIG_DIR", (dir.path / "claude").string());
    platform::env::set("PALLIX_SKILLS_HUB_HOME", (dir.path / "hub").string());
    platform::env::set("HOME", (dir.path / "home").string());
  }
};

UsageCorpus& usage_corpus() {
  static UsageCorpus c;
  return c;
}

void BM_SkillUsageScan(benchmark::State& state) {
  auto& c = usage_corpus();
  double ours_s = 0, grep_s = 0;
  long rss_growth = 0;
  std::size_t skills = 0;
  for (auto _ : state) {
    const long rss_before = bench_common::status_kib("VmRSS:");
    auto start = Clock::now();
    auto answer = skills_hub::usage::skill_usage(true);
    ours_s += bench_tool::seconds_since(start);
    rss_growth = std::max(rss_growth, bench_common::status_kib("VmHWM:") - rss_before);
    skills = answer["skills"].size();
    state.PauseTiming();
    auto t = bench_tool::run_tool({"grep", "-r", "-c", "-F", R"("name":"Skill")", "projects"}, c.dir.path / "claude");
    if (!t.ok) state.SkipWithError("grep failed");
    grep_s += t.seconds;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["scan_ms"] = ours_s * 1000 / n;
  state.counters["MB_per_s"] = ours_s > 0 ? c.mb * n / ours_s : 0;
  state.counters["grep_ms"] = grep_s * 1000 / n;
  state.counters["ratio_to_grep"] = grep_s > 0 ? ours_s / grep_s : 0;
  state.counters["rss_growth_KiB"] = double(rss_growth);
  state.counters["MB"] = c.mb;
  state.counters["skills"] = double(skills);
}
BENCHMARK(BM_SkillUsageScan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SkillUsageCached(benchmark::State& state) {
  usage_corpus();
  skills_hub::usage::skill_usage(true);
  bool cached = true;
  for (auto _ : state) cached = cached && skills_hub::usage::skill_usage(false)["cached"].get<bool>();
  if (!cached) state.SkipWithError("the cache was not used");
}
BENCHMARK(BM_SkillUsageCached)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
