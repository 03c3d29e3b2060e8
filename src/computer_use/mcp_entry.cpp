/*
 * Builds the entry in two steps: one looks up the running executable and the overlay's channel
 * values, the other only assembles what it is given, so it works with fixed values too.
 */
#include "computer_use/mcp_entry.hpp"

#include "cu_overlay/cu_overlay.hpp"
#include "core/paths.hpp"
#include "util/utf8.hpp"

namespace computer_use {

InternalMcpServer computer_server_entry_with(std::string command, const std::optional<std::string>& control_url,
                                             const std::optional<std::string>& control_token) {
  InternalMcpServer entry{"pallix-computer", std::move(command), {"--computer-use-mcp"}, {}};
  if (control_url && control_token)
    entry.env = {{"PALLIX_CU_CONTROL", *control_url}, {"PALLIX_CU_TOKEN", *control_token}};
  return entry;
}

util::Result<InternalMcpServer> computer_server_entry() {
  auto exe = paths::executable_path();
  // Without the program's own path there is no command to start, so no partial entry is returned.
  if (!exe) return util::fail("resolve own exe for computer use: " + exe.error());
  return computer_server_entry_with(util::path_text(*exe), cu_overlay::control_url(),
                                    cu_overlay::control_token());
}

}  // namespace computer_use
