// The cursor overlay's control channel as the MCP entries see it: its address
// and bearer token, none while the channel does not run.
#pragma once
#include <optional>
#include <string>

namespace cu_overlay {

std::optional<std::string> control_url();
std::optional<std::string> control_token();

}  // namespace cu_overlay
