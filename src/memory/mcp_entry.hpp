// The memory MCP server as an entry of an agent's MCP configuration: this same
// program started with `--memory-mcp`.
#pragma once
#include <string>
#include <vector>

#include "mcp_server/entry.hpp"
#include "util/result.hpp"

namespace memory::mcp {

using mcp_server::InternalMcpServer;

// "pallix-memory": the own executable with `args`, no environment.
util::Result<InternalMcpServer> memory_server_entry(std::vector<std::string> args);
// `--memory-mcp --bot-id {bot}`, the bot's id passed as it is (the server trims it).
util::Result<InternalMcpServer> memory_server_args_for_bot(const std::string& bot);
// `--memory-mcp` alone: the bot then reaches the server through PALLIX_MEMORY_BOT.
util::Result<InternalMcpServer> memory_server_args();

}  // namespace memory::mcp
