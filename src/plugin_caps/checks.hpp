// The checks every capability command runs before it acts on a plugin's
// behalf. Each failure is the text the command answers; apart from the grant
// lookup (plugins.json, read afresh) and the program search, they are pure.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace plugin_caps {

using Grants = std::vector<std::string>;

enum class HttpMethod { Get, Head, Post, Put, Patch, Delete };
std::string_view method_name(HttpMethod method);

// The record's permissions once the plugin is installed and enabled; a
// quarantined but enabled plugin passes.
util::Result<Grants> require_enabled_plugin(const std::string& plugin_id);
// `port` none writes "*" in the refusal.
util::Status require_network_grant(const Grants& grants, const std::string& plugin_id, std::string_view host,
                                   std::optional<std::uint16_t> port);
// Trimmed (Unicode white space) and upper-cased before it is judged.
util::Result<HttpMethod> parse_http_method(std::string_view text);
// The program found on the application's own search path for a granted bare name.
util::Result<std::string> require_exec_grant(const std::string& plugin_id, const Grants& grants,
                                             const std::string& bin);
util::Status require_agent_grant(const Grants& grants, const std::string& plugin_id);
// "pa-{plugin}-{request}", the request id 32 ASCII hexadecimal digits as given,
// or a fresh one in lower case.
util::Result<std::string> plugin_agent_run_id(const std::string& plugin_id,
                                              const std::optional<std::string>& request_id);
bool owns_run(std::string_view plugin_id, std::string_view run_id);
// `meta` null for none.
util::Status require_workspace_permission(const Grants& grants, const std::string& plugin_id,
                                          const nlohmann::ordered_json* meta);

}  // namespace plugin_caps
