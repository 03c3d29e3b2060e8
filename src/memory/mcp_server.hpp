// The memory MCP server: the process an agent starts with `--memory-mcp` to
// read and write the memory of one bot through the one tool `memory`. Every
// write goes through the staged writes, so the bot's approval setting decides
// whether it lands at once or waits for the user.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp_server/server.hpp"
#include "memory/store.hpp"
#include "util/result.hpp"

namespace db {
class Db;
}

namespace memory::mcp {

using json = nlohmann::ordered_json;

// Built once at start-up; the approval flag is read then and never again (a
// server lives for one agent run).
struct MemoryMcpServer {
  std::string bot_id;  // '' when no bot is bound
  std::shared_ptr<db::Db> db;
  bool write_approval = false;
};

::mcp_server::ServerInfo server_info();
// The one tool's descriptor {name, description, inputSchema}.
json memory_tool();
// Made once and shared by every listing.
const json& memory_input_schema();

struct MemoryParams {
  std::string action;
  std::string target;
  std::optional<std::string> content;
  std::optional<std::string> old_text;
};
// The reader's message on failure (not an object, a required key missing or
// not a string, an optional one neither string nor null); other keys ignored.
util::Result<MemoryParams> read_memory_params(const json& arguments);

struct ToolResult {
  bool success = false;
  std::string usage;
  bool pending = false;
  std::optional<std::string> error;
  std::optional<std::vector<std::string>> current_entries;
};
// Compact, in key order; `pending` only when true.
std::string tool_result_text(const ToolResult& result);

// "{used}/{limit}" of the target, or the store's message; `known_used` when the
// write that came before has counted it already.
util::Result<std::string> usage_text(const MemoryMcpServer& server, MemoryTarget target,
                                 std::optional<std::uint64_t> known_used = std::nullopt);
// A tool result, or -32602 for arguments that cannot be read.
::mcp_server::ToolAnswer handle_memory_tool(const MemoryMcpServer& server, const json& arguments);

// The first `--bot-id` value that is not blank, trimmed; else `env_value`
// (PALLIX_MEMORY_BOT, nullopt when unset or not UTF-8) trimmed; else ''.
std::string bound_bot_id(const std::vector<std::string>& args, const std::optional<std::string>& env_value);

// The process's whole life in this mode, over standard input and output.
util::Status run_memory_mcp_server();
// The same with the argument vector given (the program path first).
util::Status run_memory_mcp_server(const std::vector<std::string>& args);

}  // namespace memory::mcp
