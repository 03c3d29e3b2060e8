// The computer-use MCP server as an entry of an agent's MCP configuration: this
// same program started with `--computer-use-mcp`.
#pragma once
#include <optional>
#include <string>

#include "mcp_server/entry.hpp"
#include "util/result.hpp"

namespace computer_use {

using mcp_server::InternalMcpServer;

// "pallix-computer": the own executable with `--computer-use-mcp`, and the
// cursor channel's address and token when that channel runs.
util::Result<InternalMcpServer> computer_server_entry();
// The same entry for a given command and channel (the channel's variables only
// when both values are there).
InternalMcpServer computer_server_entry_with(std::string command, const std::optional<std::string>& control_url,
                                             const std::optional<std::string>& control_token);

}  // namespace computer_use
