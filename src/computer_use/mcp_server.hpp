// The computer-use MCP server: sixteen tools that let an agent see the
// screens and drive the mouse and keyboard, served on the shared MCP layer.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer_use/display_link.hpp"
#include "computer_use/tool_params.hpp"
#include "mcp_server/server.hpp"
#include "util/result.hpp"

namespace computer_use {

namespace mcp {

::mcp_server::ServerInfo server_info();

struct Route {
  std::string_view name;
  std::string_view description;
  const RecordSpec* record;  // null for the tools that take no arguments
};
// The sixteen routes in declaration order.
const std::vector<Route>& tool_router();
// {name, description, inputSchema} of every route, in name byte order.
json tool_list();
// A tools/call of `name` (already known to be listed).
::mcp_server::ToolAnswer call_tool(const std::string& name, const json& arguments);

// The action text, then the display's screenshot after a short settle,
// taken through the link the action went through.
json follow_up_screenshot(DisplayLink& link, const std::string& action_text, std::optional<std::uint32_t> display_id);

}  // namespace mcp

// Serves one client on standard input and output until it goes away.
util::Status run_mcp_server_blocking();

}  // namespace computer_use
