// Finding the full definition of one inventory entry for the probe.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "mcp/error.hpp"
#include "mcp/sources/read.hpp"

namespace mcp {

struct ProbeTarget {
  McpServerSpec spec;
  // Read from a file inside the workspace (a project source but the user's own
  // claude_local record), so a repository chose its contents.
  bool workspace_file = false;
};

Result<ProbeTarget> resolve_probe_target(std::string_view entry_id, const std::optional<std::string>& workspace);

}  // namespace mcp
