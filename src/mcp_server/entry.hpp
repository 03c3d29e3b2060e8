// An MCP server of the application's own as an entry of an agent's MCP
// configuration: this same program started with the server's flag.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mcp_server {

// An MCP server of the application's own that an agent launches.
struct InternalMcpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // in this order
  bool operator==(const InternalMcpServer&) const = default;
};

// {"command", "args", "env"} in that order; "env" left out when empty.
nlohmann::ordered_json server_entry_json(const InternalMcpServer& entry);

}  // namespace mcp_server
