/*
 * Turns a launchable server into ordered JSON, where members are written in the order they were
 * first assigned and a repeated environment name keeps its last value.
 */
#include "mcp_server/entry.hpp"

#include <nlohmann/json.hpp>

namespace mcp_server {

nlohmann::ordered_json server_entry_json(const InternalMcpServer& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["command"] = entry.command;
  out["args"] = entry.args;
  if (!entry.env.empty()) {
    auto env = nlohmann::ordered_json::object();
    for (auto& [name, value] : entry.env) env[name] = value;
    out["env"] = std::move(env);
  }
  return out;
}

}  // namespace mcp_server
