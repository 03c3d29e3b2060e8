// The memory MCP server as an agent starts it: the real orvane-desk with
// --memory-mcp on a home whose app.db is already migrated, from spawn to the
// answer of initialize; and the median tools/call add on one running server,
// into an empty store and into ones that already hold 200 and 2,000 entries.
// Each beside the pinned reference memory server (node) doing the same on the
// same notes: its knowledge graph holds one entity whose observations are the
// notes, and an add is one add_observations call on it.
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
#include "util/result.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

std::string memory_bench_note(int i) { return fmt::format("an earlier note, number {}, about the project's build", i); }

struct MemoryBenchHome {
  bench_common::BenchDir dir{"orvane-memory-mcp-bench"};
  // The reference server's graph, with the same notes as the bot's store.
  fs::path reference_graph() const { return dir.path / "memory.jsonl"; }
  // The bot's store holds `entries` notes to begin with, and so does the reference's graph.
  explicit MemoryBenchHome(int entries = 0) {
    ojson observations = ojson::array();
    for (int i = 0; i < entries; ++i) observations.push_back(memory_bench_note(i));
    bench_common::put(reference_graph(), ojson{{"type", "entity"}, {"name", "memory"}, {"entityType", "target"},
                                               {"observations", std::move(observations)}}
                                             .dump() +
                                             "\n");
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
      q.bind(2, memory_bench_note(i));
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

// The reference memory server on `home`'s graph: node and its entry point, or why it cannot run.
util::Result<std::vector<std::string>> reference_memory_command() {
  const fs::path entry = bench_common::npm_link("npm-memory-reference") / "node_modules" / "@modelcontextprotocol" /
                         "server-memory" / "dist" / "index.js";
  auto node = platform::process::find_program("node");
  if (!node) return util::fail("node is not on PATH");
  if (!fs::exists(entry)) return util::fail(entry.string() + " is missing (scripts/install-deps.sh --npm)");
  return std::vector<std::string>{node->string(), entry.string()};
}

bench_common::McpBenchChild reference_memory_server(const MemoryBenchHome& home, const std::vector<std::string>& command) {
  return bench_common::McpBenchChild(command[0], {command.begin() + 1, command.end()},
                                     platform::env::Environment{{"HOME", home.dir.path.string()},
                                                                {"PATH", "/usr/bin:/bin"},
                                                                {"MEMORY_FILE_PATH", home.reference_graph().string()}});
}

ojson memory_tool_call(int id, const char* tool, ojson arguments) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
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
  auto reference = reference_memory_command();
  if (!reference) return bench_common::baseline_missing(state, reference.error());
  std::vector<double> node_ms;
  // As many starts as ours, on the same home.
  for (std::size_t i = 0; i < ms.size(); ++i) {
    auto start = Clock::now();
    auto server = reference_memory_server(home, *reference);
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
    auto call = memory_tool_call(
        n + 1, "memory", {{"action", "add"}, {"target", "memory"}, {"content", "note number " + std::to_string(n)}});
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
  auto reference_command = reference_memory_command();
  if (!reference_command) return bench_common::baseline_missing(state, reference_command.error());
  auto reference = reference_memory_server(home, *reference_command);
  if (!reference.ok() || reference.ask(bench_common::mcp_initialize_message()).find("\"result\"") == std::string::npos)
    return bench_common::baseline_missing(state, "the reference server did not answer initialize");
  std::vector<double> reference_ms;
  for (int i = 1; i <= n; ++i) {
    auto call = memory_tool_call(
        i + 1, "add_observations",
        {{"observations", ojson::array({{{"entityName", "memory"},
                                         {"contents", ojson::array({"note number " + std::to_string(i)})}}})}});
    auto start = Clock::now();
    auto answer = reference.ask(call);
    reference_ms.push_back(bench_common::ms_since(start));
    if (answer.find("addedObservations") == std::string::npos || answer.find("\"isError\":true") != std::string::npos)
      return bench_common::baseline_missing(state, "the reference server's add failed: " + answer.substr(0, 200));
  }
  state.counters["reference_median_ms"] = bench_common::median(reference_ms);
  state.counters["ratio_to_reference"] = bench_common::median(ms) / bench_common::median(reference_ms);
}
BENCHMARK(BM_MemoryMcpToolCallAdd)->Arg(0)->Arg(200)->Arg(2000)->ArgName("entries")->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
