// Which MCP servers the agent of a workspace's latest run reported: the
// workspace of each live run, and per workspace the newest report with
// whether its session has ended. Held with the other registries.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace engine {

struct Registries;

struct McpRuntimeReport {
  nlohmann::ordered_json servers;
  std::optional<std::string> session_id;
  std::int64_t collected_at_ms = 0;
  bool ended = false;
};

struct McpRuntimeTable {
  std::mutex run_mutex;
  std::map<std::string, std::string> run_workspace;  // run id -> workspace
  std::mutex report_mutex;
  std::map<std::string, McpRuntimeReport> reports;  // by workspace
};

}  // namespace engine

namespace engine::registry {

void record_run_session(Registries& reg, const std::string& run_id, const std::string& workspace);
void mark_session_runtime_ended(Registries& reg, const std::string& run_id);
// Stores a run's report unless the workspace holds a newer one.
void record_session_mcp_servers(Registries& reg, const std::string& run_id, nlohmann::ordered_json servers,
                                std::optional<std::string> session_id, std::int64_t collected_at_ms);
struct McpRuntimeStatus {
  std::string status;  // "no_session", "ready" or "session_ended"
  std::optional<std::string> workspace;
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();  // entries keep their keys' order
  std::optional<std::string> session_id;
  std::int64_t collected_at_ms = 0;
};
McpRuntimeStatus session_mcp_runtime(Registries& reg, const std::optional<std::string>& workspace);

}  // namespace engine::registry
