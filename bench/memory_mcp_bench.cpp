// The memory MCP server as an agent starts it: the real orvane-desk with
// --memory-mcp on a home whose app.db is already migrated, from spawn to the
// answer of initialize, beside the MCP reference server (node) that the probe
// tests pin, doing the same; and the median tools/call add on one running
// server, into an empty store and into one that already holds 2,000 entries.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "mcp_child.hpp"
#include "db/db.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

struct MemoryBenchHome {
  bench_common::BenchDir dir{"orvane-memory-mcp-bench"};
  // The bot's store holds `entries` notes to begin with.
  explicit MemoryBenchHome(int entries = 0) {
    bench_common::put(dir.path / ".orvane-desk" / "bots" / "bench" / "bot.json",
                      R"({"id":"bench","slug":"bench","name":"Bench","avatar":{"type":"generated"},)"
                      R"("source":"custom","schemaVersion":1,"createdAt":1,"updatedAt":2,"memory":{"enabled":true,)"
                      R"("writeApproval":false,"memoryCharLimit":1000000,"reviewEnabled":false,"reviewEveryNTurns":1}})");
    // Created and migrated once, as on a machine where the desktop has run.
    auto db = db::Db::open_with_schema(dir.path / ".orvane-desk" / "app.db");
    if (!db || entries == 0) return;
    auto locked = (*db)->lock();
    SQLite::Transaction tx(locked.conn());
    SQLite::Statement q(locked.conn(),
                        "INSERT INTO memory_entries(id, target, bot_id, content, source, created_at, updated_at) "
                        "VALUES(?1, 'memory', 'bench', ?2, 'agent', ?3, ?3)");
    for (int i = 0; i < entries; ++i) {
      q.bind(1, fmt::format("00000000-0000-4000-8000-{:012}", i));
      q.bind(2, fmt::format("an earlier note, number {}, about the project's build", i));
      q.bind(3, std::int64_t(1'700'000'000'000) + i);
      q.exec();
      q.reset();
    }
    tx.commit();
  }
};

// The memory server on `home`, or `program` with `args` there.
bench_common::McpBenchChild memory_server(const fs::path& home, fs::path program = ORVANE_DESK_EXE,
                                          std::vector<std::string> args = {"--memory-mcp", "--bot-id", "bench"}) {
  return bench_common::McpBenchChild(std::move(program), std::move(args),
                                     platform::env::Environment{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}});
}

void BM_MemoryMcpSpawnToInitialize(benchmark::State& state) {
  MemoryBenchHome home;
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Clock::now();
    auto server = memory_server(home.dir.path);
    if (!server.ok() || server.ask(bench_common::mcp_initialize_message()).find("pallix-memory") == std::string::npos) {
      state.SkipWithError("the server did not answer initialize");
      break;
    }
    ms.push_back(bench_common::ms_since(start));
  }
  state.counters["median_ms"] = bench_common::median(ms);
  // The reference server where install-deps.sh put it beside this build.
  const fs::path reference = bench_common::npm_link("npm-mcp") / "node_modules" / "@modelcontextprotocol" /
                             "server-everything" / "dist" / "index.js";
  auto node = platform::process::find_program("node");
  if (!node || !fs::exists(reference))
    return bench_common::baseline_missing(state, !node ? "node is not on PATH"
                                                       : reference.string() + " is missing (scripts/install-deps.sh --npm)");
  std::vector<double> node_ms;
  for (int i = 0; i < 10; ++i) {
    auto start = Clock::now();
    auto server = memory_server(home.dir.path, *node, {reference.string(), "stdio"});
    if (!server.ok() || server.ask(bench_common::mcp_initialize_message()).find("\"result\"") == std::string::npos)
      return bench_common::baseline_missing(state, "the reference server did not answer initialize");
    node_ms.push_back(bench_common::ms_since(start));
  }
  state.counters["reference_median_ms"] = bench_common::median(node_ms);
  state.counters["ratio_to_reference"] = bench_common::median(ms) / bench_common::median(node_ms);
}
BENCHMARK(BM_MemoryMcpSpawnToInitialize)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_MemoryMcpToolCallAdd(benchmark::State& state) {
  MemoryBenchHome home(static_cast<int>(state.range(0)));
  auto server = memory_server(home.dir.path);
  if (!server.ok() || server.ask(bench_common::mcp_initialize_message()).empty()) {
    state.SkipWithError("the server did not start");
    return;
  }
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    ++n;
    ojson call = {{"jsonrpc", "2.0"},
                  {"id", n + 1},
                  {"method", "tools/call"},
                  {"params",
                   {{"name", "memory"},
                    {"arguments",
                     {{"action", "add"}, {"target", "memory"}, {"content", "note number " + std::to_string(n)}}}}}};
    auto start = Clock::now();
    auto answer = server.ask(call);
    ms.push_back(bench_common::ms_since(start));
    if (answer.find(R"(\"success\":true)") == std::string::npos) {
      state.SkipWithError(("add failed: " + answer).c_str());
      break;
    }
  }
  state.counters["median_ms"] = bench_common::median(ms);
  state.counters["entries_before"] = double(state.range(0));
}
BENCHMARK(BM_MemoryMcpToolCallAdd)->Arg(0)->Arg(200)->Arg(2000)->ArgName("entries")->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
