/*
 * Keeps the latest MCP report of each workspace, reached through the run that sent it. A run must
 * first be recorded with its workspace; its reports are then filed there, and ending it removes
 * the link and marks the report ended. The run lock is let go before the report lock is taken, so
 * the two are never held together here.
 */
#include "engine/run/mcp_sessions.hpp"

#include "engine/run/registry.hpp"

namespace engine::registry {

namespace {

std::optional<std::string> workspace_of_run(McpRuntimeTable& t, const std::string& run_id) {
  std::lock_guard lock(t.run_mutex);
  auto it = t.run_workspace.find(run_id);
  if (it == t.run_workspace.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void record_run_session(Registries& reg, const std::string& run_id, const std::string& workspace) {
  if (run_id.empty() || workspace.empty()) return;
  auto& t = reg.mcp_runtime;
  std::lock_guard lock(t.run_mutex);
  t.run_workspace.insert_or_assign(run_id, workspace);
}

// Removing the link means a second call does nothing and a late report from this run is dropped.
// If the workspace has no report, none is created.
void mark_session_runtime_ended(Registries& reg, const std::string& run_id) {
  auto& t = reg.mcp_runtime;
  std::optional<std::string> workspace;
  {
    std::lock_guard lock(t.run_mutex);
    if (auto it = t.run_workspace.find(run_id); it != t.run_workspace.end()) {
      workspace = std::move(it->second);
      t.run_workspace.erase(it);
    }
  }
  if (!workspace) return;
  std::lock_guard lock(t.report_mutex);
  if (auto it = t.reports.find(*workspace); it != t.reports.end()) it->second.ended = true;
}

void record_session_mcp_servers(Registries& reg, const std::string& run_id, nlohmann::ordered_json servers,
                                std::optional<std::string> session_id, std::int64_t collected_at_ms) {
  auto& t = reg.mcp_runtime;
  auto workspace = workspace_of_run(t, run_id);
  if (!workspace) return;
  std::lock_guard lock(t.report_mutex);
  auto it = t.reports.find(*workspace);
  // Only a strictly newer report wins: with 1000 stored, 999 is dropped and another 1000 replaces
  // it. A stored report starts as not ended.
  if (it != t.reports.end() && it->second.collected_at_ms > collected_at_ms) return;
  t.reports.insert_or_assign(*workspace,
                             McpRuntimeReport{std::move(servers), std::move(session_id), collected_at_ms, false});
}

// No workspace and a workspace without a report both answer "no_session"; the second also carries
// the workspace.
McpRuntimeStatus session_mcp_runtime(Registries& reg, const std::optional<std::string>& workspace) {
  McpRuntimeStatus s;
  s.status = "no_session";
  if (!workspace) return s;
  s.workspace = workspace;
  auto& t = reg.mcp_runtime;
  std::lock_guard lock(t.report_mutex);
  auto it = t.reports.find(*workspace);
  if (it == t.reports.end()) return s;
  s.status = it->second.ended ? "session_ended" : "ready";
  s.servers = it->second.servers;
  s.session_id = it->second.session_id;
  s.collected_at_ms = it->second.collected_at_ms;
  return s;
}

}  // namespace engine::registry
