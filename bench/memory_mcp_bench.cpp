// The memory MCP server as an agent starts it: the real orvane-desk with
// --memory-mcp on a home whose app.db is already migrated, from spawn to the
// answer of initialize, beside the MCP reference server (node) that the probe
// tests pin, doing the same; and the median tools/call add on one running server.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "db/db.hpp"
#include "mcp/probe.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

struct MemoryBenchHome {
  bench_common::BenchDir dir{"orvane-memory-mcp-bench"};
  MemoryBenchHome() {
    bench_common::put(dir.path / ".orvane-desk" / "bots" / "bench" / "bot.json",
                      R"({"id":"bench","slug":"bench","name":"Bench","avatar":{"type":"generated"},)"
                      R"("source":"custom","schemaVersion":1,"createdAt":1,"updatedAt":2,"memory":{"enabled":true,)"
                      R"("writeApproval":false,"memoryCharLimit":1000000,"reviewEnabled":false,"reviewEveryNTurns":1}})");
    // Created and migrated once, as on a machine where the desktop has run.
    (void)db::Db::open_with_schema(dir.path / ".orvane-desk" / "app.db");
  }
};

class BenchServer {
 public:
  explicit BenchServer(const fs::path& home, fs::path program = ORVANE_DESK_EXE,
                       std::vector<std::string> args = {"--memory-mcp", "--bot-id", "bench"}) {
    platform::process::SpawnOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    o.env = platform::env::Environment{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
    o.stdin_mode = o.stdout_mode = platform::process::Stdio::Pipe;
    auto child = platform::process::spawn(o);
    if (child) {
      child_ = std::move(*child);
      reader_.emplace(child_.stdout_fd());
    }
  }
  ~BenchServer() {
    child_.close_stdin();
    (void)child_.wait_for(std::chrono::seconds(10));
  }
  bool ok() const { return reader_.has_value(); }
  // The answer's line, "" when none came.
  std::string ask(const ojson& message) {
    std::string line = message.dump() + "\n";
    if (::write(child_.stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    auto next = reader_->next_line(Clock::now() + std::chrono::seconds(20));
    auto* got = std::get_if<mcp::probe::ProbeLineReader::Line>(&next);
    return got ? got->bytes : "";
  }

 private:
  platform::process::Child child_;
  std::optional<mcp::probe::ProbeLineReader> reader_;
};

ojson initialize_message() {
  return {{"jsonrpc", "2.0"},
          {"id", 1},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", ojson::object()},
            {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}};
}

void BM_MemoryMcpSpawnToInitialize(benchmark::State& state) {
  MemoryBenchHome home;
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Clock::now();
    BenchServer server(home.dir.path);
    if (!server.ok() || server.ask(initialize_message()).find("pallix-memory") == std::string::npos) {
      state.SkipWithError("the server did not answer initialize");
      break;
    }
    ms.push_back(bench_common::ms_since(start));
  }
  state.counters["median_ms"] = bench_common::median(ms);
  // The reference server where install-deps.sh put it beside this build.
  const fs::path reference = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "npm-mcp" /
                             "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
  auto node = platform::process::find_program("node");
  if (!node || !fs::exists(reference)) return;
  std::vector<double> node_ms;
  for (int i = 0; i < 10; ++i) {
    auto start = Clock::now();
    BenchServer server(home.dir.path, *node, {reference.string(), "stdio"});
    if (!server.ok() || server.ask(initialize_message()).find("\"result\"") == std::string::npos) return;
    node_ms.push_back(bench_common::ms_since(start));
  }
  state.counters["reference_median_ms"] = bench_common::median(node_ms);
  state.counters["ratio_to_reference"] = bench_common::median(ms) / bench_common::median(node_ms);
}
BENCHMARK(BM_MemoryMcpSpawnToInitialize)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_MemoryMcpToolCallAdd(benchmark::State& state) {
  MemoryBenchHome home;
  BenchServer server(home.dir.path);
  if (!server.ok() || server.ask(initialize_message()).empty()) {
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
}
BENCHMARK(BM_MemoryMcpToolCallAdd)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
