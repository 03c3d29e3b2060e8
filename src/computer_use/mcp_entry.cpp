#include "computer_use/mcp_entry.hpp"

#include <nlohmann/json.hpp>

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
  if (!exe) return util::fail("resolve own exe for computer use: " + exe.error());
  return computer_server_entry_with(util::path_text(*exe), cu_overlay::control_url(),
                                    cu_overlay::control_token());
}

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

}  // namespace computer_use
