// The built-in agent catalog over a generated catalog of 250 agents in 12
// divisions with prompts of 4 KiB: list_built_in_agents' body, which reads and
// checks both documents and the settings, beside `cat` of the same two
// documents; and resolve_enabled_built_in_agent's, which adds one prompt read
// and its SHA-256, beside `sha256sum` of the documents and that prompt.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_catalog/service.hpp"
#include "common.hpp"
#include "platform/env.hpp"
#include "tool_run.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Generates a complete catalog with its settings on disk, points HOME at it, and times two catalog
// calls beside command-line tools that read the same files. The revision and hashes written here
// must agree with what the service checks, or the calls fail and the run is marked as an error. A
// CatalogHome has to stay alive for the whole benchmark, as it holds both the files and the
// changed HOME. The shared loop runs one call and one tool process per iteration and reports the
// mean of each with their ratio.
struct CatalogHome {
  bench_common::BenchDir dir{"orvane-catalog-bench"};
  fs::path folder = dir.path / "exe" / "agent-catalogs" / "agency-agents";

  CatalogHome() {
    // The revision comes from the service itself, so a new pinned revision needs no change here.
    const std::string rev(agent_catalog::pinned_source_revision());
    ordered_json divisions = ordered_json::array();
    for (int d = 0; d < 12; ++d)
      divisions.push_back({{"id", fmt::format("division-{}", d)},
                           {"order", d},
                           {"count", 21},
                           {"icon", "🧭"},
                           {"color", "#123456"},
                           {"label", {{"en", fmt::format("Division {}", d)}, {"zh-CN", fmt::format("部门 {}", d)}}}});
    ordered_json agents = ordered_json::array();
    std::vector<std::string> enabled;
    for (int i = 0; i < 250; ++i) {
      // The division follows from the number: agent 125 lands in division 5, since 125 % 12 is 5.
      // The resolve benchmark names that path literally, so a change of this rule must be made
      // there too.
      const auto path = fmt::format("division-{}/agent-{}.md", i % 12, i);
      const auto prompt = bench_common::code_text(4096, unsigned(i));
      bench_common::put(folder / path, prompt);
      const auto id = fmt::format("agency-agents:agent-{}", i);
      // Multiples of five are enabled, 50 agents in all. Agent 125 is among them, which the
      // resolve benchmark needs.
      if (i % 5 == 0) enabled.push_back(id);
      agents.push_back({{"id", id},
                        {"providerId", "agency-agents"},
                        {"divisionId", fmt::format("division-{}", i % 12)},
                        {"sourceRevision", rev},
                        {"promptPath", path},
                        {"promptHash", util::sha256_hex(prompt)},
                        {"name", {{"en", fmt::format("Agent {}", i)}, {"zh-CN", fmt::format("助手 {}", i)}}},
                        {"description",
                         {{"en", fmt::format("Does the work of agent {} well.", i)},
                          {"zh-CN", fmt::format("很好地完成第 {} 号助手的工作。", i)}}},
                        {"emoji", "🤖"}});
    }
    ordered_json manifest = {{"schemaVersion", 1},
                             {"providerId", "agency-agents"},
                             {"displayName", "Agency Agents"},
                             {"sourceUrl", std::string(agent_catalog::upstream_source_url())},
                             {"sourceRevision", rev},
                             {"license", "MIT"},
                             {"divisionCount", 12},
                             {"agentCount", 250},
                             {"divisions", divisions}};
    bench_common::put(folder / "manifest.json", manifest.dump(2));
    bench_common::put(folder / "agents.json", ordered_json{{"schemaVersion", 1}, {"agents", agents}}.dump(2));
    bench_common::put(dir.path / "home" / ".orvane-desk" / "settings.json",
                      ordered_json{{"enabledBuiltinAgentIds", enabled}}.dump(2));
    // HOME is changed for the whole process, so two of these objects must not be alive at once.
    platform::env::set("HOME", (dir.path / "home").string());
  }
  // A destructor's body runs before the members are destroyed, so HOME is put back while dir still
  // exists.
  ~CatalogHome() { platform::env::reset("HOME"); }
  agent_catalog::CatalogBases bases() const { return {std::nullopt, dir.path / "exe"}; }
};

template <class Ours>
void beside(benchmark::State& state, const CatalogHome& home, const std::vector<std::string>& tool,
            const char* tool_name, Ours ours) {
  double ours_s = 0, tool_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!ours()) state.SkipWithError("the body failed");
    ours_s += bench_tool::seconds_since(start);
    // The tool runs with the timer paused, so the benchmark's own time covers the call alone; the
    // two sums are kept by hand for the counters.
    state.PauseTiming();
    auto t = bench_tool::run_tool(tool, home.folder);
    if (!t.ok) state.SkipWithError("the tool failed");
    tool_s += t.seconds;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_s * 1000 / n;
  state.counters[fmt::format("{}_ms", tool_name)] = tool_s * 1000 / n;
  // Above 1 means the call took longer than the tool: 6 ms beside 3 ms gives 2. Without any tool
  // time the ratio is reported as 0.
  state.counters[fmt::format("ratio_to_{}", tool_name)] = tool_s > 0 ? ours_s / tool_s : 0;
}

void BM_ListBuiltInAgents250(benchmark::State& state) {
  CatalogHome home;
  beside(state, home, {"cat", "manifest.json", "agents.json"}, "cat", [&] {
    auto view = agent_catalog::list_built_in_agents(home.bases(), "zh-CN");
    benchmark::DoNotOptimize(view);
    return view.has_value();
  });
}
BENCHMARK(BM_ListBuiltInAgents250)->Unit(benchmark::kMillisecond);

void BM_ResolveEnabledBuiltInAgent250(benchmark::State& state) {
  CatalogHome home;
  // The file names are relative to the catalog folder, which the shared loop hands to the tool
  // run.
  beside(state, home, {"sha256sum", "manifest.json", "agents.json", "division-5/agent-125.md"}, "sha256sum", [&] {
    auto agent = agent_catalog::resolve_enabled_built_in_agent(home.bases(), "agency-agents:agent-125");
    benchmark::DoNotOptimize(agent);
    return agent.has_value();
  });
}
BENCHMARK(BM_ResolveEnabledBuiltInAgent250)->Unit(benchmark::kMillisecond);

}  // namespace
