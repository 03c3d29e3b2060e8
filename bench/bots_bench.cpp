// The bot store over 1,000 bots: bot_list's body, and bot_create's, whose
// free-slug search reads every bot first. Beside each, `find ... -exec cat` on
// the same folder, which reads the same three files of every bot.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bots/store.hpp"
#include "common.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;

// 1,000 bots as the store writes them, with a soul and instructions of a few KiB.
void fill_bots(const fs::path& bots) {
  const std::string soul = bench_common::code_text(4096, 1);
  const std::string instructions = bench_common::code_text(2048, 2);
  for (unsigned i = 0; i < 1000; ++i) {
    bots::Bot b;
    b.meta.id = "bot-" + std::to_string(i);
    b.meta.slug = "assistant" + (i ? "-" + std::to_string(i + 1) : std::string());
    b.meta.name = "Assistant " + std::to_string(i);
    b.meta.description = "Helps with item " + std::to_string(i);
    b.meta.avatar = bots::generated_avatar(std::nullopt, b.meta.id);
    b.meta.capabilities.skills = {"pdf", "review"};
    b.meta.source = "custom";
    b.meta.pinned = i % 50 == 0;
    b.meta.created_at = b.meta.updated_at = 1700000000000 + i % 37;
    b.soul = soul;
    b.instructions = instructions;
    (void)bots::save_bot(bots, b);
  }
}

// `ours` once per iteration, the tool beside it; figures in ms.
template <class Ours>
void beside_cat(benchmark::State& state, const fs::path& bots, Ours ours) {
  double ours_s = 0, tool_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ours();
    ours_s += bench_tool::seconds_since(start);
    state.PauseTiming();
    auto t = bench_tool::run_tool({"sh", "-c", "find . -mindepth 2 -maxdepth 2 -type f -exec cat {} + > /dev/null"}, bots);
    if (!t.ok) state.SkipWithError("the tool failed");
    tool_s += t.seconds;
    state.ResumeTiming();
  }
  bench_tool::ms_beside_tool(state, ours_s, tool_s, "find_cat");
}

void BM_BotList1000(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-bots-bench");
  const auto bots = dir.path / "bots";
  fill_bots(bots);
  std::size_t listed = 0;
  beside_cat(state, bots, [&] {
    auto all = bots::list_bots_in(bots);
    if (!all) state.SkipWithError(all.error().c_str());
    listed = all ? all->size() : 0;
  });
  state.counters["bots"] = static_cast<double>(listed);
}
BENCHMARK(BM_BotList1000)->Unit(benchmark::kMillisecond)->Iterations(10);

// Each create takes the next numbered "assistant" slug after scanning them all.
void BM_BotCreateAmong1000(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-bots-bench");
  const auto bots = dir.path / "bots";
  fill_bots(bots);
  bots::BotCreate input;
  input.name = "Assistant";
  input.soul = bench_common::code_text(4096, 1);
  std::string slug;
  beside_cat(state, bots, [&] {
    auto made = bots::create_bot(bots, input);
    if (!made) state.SkipWithError(made.error().c_str());
    slug = made ? made->meta.slug : "";
  });
  state.SetLabel(slug);
}
BENCHMARK(BM_BotCreateAmong1000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
