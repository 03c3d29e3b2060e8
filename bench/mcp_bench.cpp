// The MCP inventory over every source with a 10 MB Claude user file, and one
// switch of that file (read, check, pretty write, read-back).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/inventory.hpp"
#include "mcp/writer.hpp"
#include "platform/env.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;

using bench_common::put;
// Builds a scratch home and workspace with configuration files of many agents, then times listing
// the MCP servers and switching one of them. The constructor writes the files and points the
// agents' environment variables into the scratch folder; the destructor resets the variables and
// deletes the folder. A fixture therefore has to outlive the calls it serves, and two at once
// would share both the folder, named by process id, and the variables.
struct McpFixture {
  fs::path dir = fs::temp_directory_path() / fmt::format("orvane-mcp-bench-{}", ::getpid());
  fs::path ws = dir / "ws";
  McpFixture() {
    fs::create_directories(ws);
    // The resolved path serves both as the project key in Claude's file and as the workspace given
    // to the calls, so the two match even where the temporary folder lies behind a symlink. It has
    // to exist before it can be resolved.
    ws = fs::canonical(ws);
    // Claude's user file: 10 MB of project records, as a long-used install has.
    nlohmann::ordered_json claude = {{"numStartups", 400}, {"mcpServers", {{"top", {{"command", "npx"}}}}}};
    std::string history(4800, 'h');
    // 2,000 histories of 4,800 characters make 9.6 MB; keys and indentation bring the rest.
    for (int i = 0; i < 2000; ++i)
      claude["projects"][fmt::format("/home/user/src/project-{}", i)] = {
          {"history", {{{"display", history}}}}, {"mcpServers", nlohmann::ordered_json::object()}};
    // The workspace's own record, holding the server `local` that the switch benchmark names.
    claude["projects"][ws.string()] = {{"mcpServers", {{"local", {{"command", "l"}}}}}, {"disabledMcpServers", {"x"}}};
    put(dir / "claude" / ".claude.json", claude.dump(2));
    std::string server = R"({"mcpServers":{"s":{"command":"x","args":["a"],"env":{"K":"v"}}}})";
    platform::env::set("CLAUDE_CONFIG_DIR", (dir / "claude").string());
    platform::env::set("KIMI_CODE_HOME", (dir / "kimi").string());
    platform::env::set("GROK_HOME", (dir / "grok").string());
    platform::env::set("XDG_CONFIG_HOME", (dir / "xdg").string());
    platform::env::set("ANTIGRAVITY_HOME", (dir / "agy").string());
    platform::env::set("DSH_HOME", (dir / "dsh").string());
    platform::env::set("OMP_CODING_AGENT_DIR", (dir / "omp").string());
    put(dir / "kimi" / "mcp.json", server);
    put(dir / "grok" / "config.toml", "[mcp_servers.g]\ncommand = \"g\"\n");
    put(dir / "xdg" / "opencode" / "opencode.json", R"({"mcp":{"o":{"command":["o"]}}})");
    put(dir / "agy" / "config" / "mcp_config.json", server);
    put(dir / "dsh" / "profiles" / "web" / "cordis.yml", "insert:\n  - name: \"@deepseek-ai/dsh-mcp-client\"\n    id: d\n");
    put(dir / "omp" / "mcp.json", server);
    for (auto f : {".mcp.json", ".kimi-code/mcp.json", ".omp/mcp.json", ".agents/mcp_config.json",
                   ".qoder/settings.local.json", ".qoder-cn/settings.local.json"})
      put(ws / f, server);
    put(ws / "opencode.json", R"({"mcp":{"p":{"command":["p"]}}})");
    put(ws / ".grok" / "config.toml", "[mcp_servers.g]\ncommand = \"g\"\n");
    put(ws / ".claude" / "settings.local.json", "{}");
    put(ws / ".codex" / "config.toml", "[mcp_servers.p]\ncommand = \"p\"\n");
  }
  ~McpFixture() {
    // The same seven variables the constructor sets; one added there belongs here too.
    for (auto v : {"CLAUDE_CONFIG_DIR", "KIMI_CODE_HOME", "GROK_HOME", "XDG_CONFIG_HOME", "ANTIGRAVITY_HOME", "DSH_HOME",
                   "OMP_CODING_AGENT_DIR"})
      platform::env::reset(v);
    // With an error code the removal reports failure instead of throwing, which in a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_McpInventory(benchmark::State& state) {
  McpFixture f;
  for (auto _ : state) {
    auto inv = mcp::mcp_inventory(f.ws.string());
    if (!inv) state.SkipWithError(inv.error().message.c_str());
    benchmark::DoNotOptimize(inv);
  }
}
// Each repetition calls the function afresh and so builds its own fixture, outside the timed loop.
BENCHMARK(BM_McpInventory)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_McpSetEnabledClaude10MB(benchmark::State& state) {
  McpFixture f;
  bool on = false;
  for (auto _ : state) {
    // Flips before each call, so the passes ask for on, off, on and so forth: five of each in ten,
    // and no two neighbours alike.
    auto r = mcp::set_enabled("claude_local:local", on = !on, "", f.ws.string());
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_McpSetEnabledClaude10MB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
