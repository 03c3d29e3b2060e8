// The computer-use MCP server as an entry of an agent's MCP configuration: this
// same program started with `--computer-use-mcp`.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace computer_use {

// An MCP server of the application's own that an agent launches.
struct InternalMcpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // in this order
  bool operator==(const InternalMcpServer&) const = default;
};

// "pallix-computer": the own executable with `--computer-use-mcp`, and the
// cursor channel's address and token when that channel runs.
util::Result<InternalMcpServer> computer_server_entry();
// The same entry for a given command and channel (the channel's variables only
// when both values are there).
InternalMcpServer computer_server_entry_with(std::string command, const std::optional<std::string>& control_url,
                                             const std::optional<std::string>& control_token);

// {"command", "args", "env"} in that order; "env" left out when empty.
nlohmann::ordered_json server_entry_json(const InternalMcpServer& entry);

}  // namespace computer_use
