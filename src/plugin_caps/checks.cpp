/*
 * Decides what a plugin may do, from the grant strings in its stored record. A caller gets the
 * grants from the enabled check and passes them to the check for the capability it needs. Network
 * and exec grants go to the shared matching rules, while agent and workspace grants must be
 * present word for word. Agent run ids are built and recognised here as well, so both functions
 * must keep the same layout.
 */
#include "plugin_caps/checks.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/run/resolve.hpp"
#include "plugins/access.hpp"
#include "plugins/grants.hpp"
#include "util/ascii.hpp"
#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace plugin_caps {

namespace {

// Compares whole strings, so a longer grant that merely begins with the wanted text does not
// count.
bool grants_exactly(const Grants& grants, std::string_view wanted) {
  return std::find(grants.begin(), grants.end(), wanted) != grants.end();
}

// True for empty text, so callers check the length themselves.
bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return util::hex_digit_value(c) >= 0; });
}

}  // namespace

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Head: return "HEAD";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Delete: return "DELETE";
  }
  // Reached only by a value outside the enumerators.
  return "GET";
}

util::Result<Grants> require_enabled_plugin(const std::string& plugin_id) {
  auto record = TRY(plugins::load_plugin_permissions(plugin_id));
  if (!record.enabled) return util::fail(fmt::format("{}: plugin is disabled", plugin_id));
  return std::move(record.permissions);
}

util::Status require_network_grant(const Grants& grants, const std::string& plugin_id, std::string_view host,
                                   std::optional<std::uint16_t> port) {
  if (plugins::grants::network_allowed(grants, host, port)) return {};
  return util::fail(fmt::format("{}: missing network grant for {}:{}", plugin_id, host,
                                port ? std::to_string(*port) : std::string("*")));
}

util::Result<HttpMethod> parse_http_method(std::string_view text) {
  const std::string upper = util::ascii_upper(util::trim_unicode_space_view(text));
  // Matching against method_name keeps one spelling for both directions: " post " becomes "POST"
  // and matches, while "options" fails with "method not allowed: OPTIONS".
  for (auto m : {HttpMethod::Get, HttpMethod::Post, HttpMethod::Put, HttpMethod::Patch, HttpMethod::Delete,
                 HttpMethod::Head})
    if (upper == method_name(m)) return m;
  return util::fail("method not allowed: " + upper);
}

util::Result<std::string> require_exec_grant(const std::string& plugin_id, const Grants& grants,
                                             const std::string& bin) {
  // The name is judged before the grant, so a malformed name is reported as invalid whether or not
  // a grant mentions it.
  if (!plugins::grants::is_valid_bin_name(bin))
    return util::fail(fmt::format("{}: invalid binary name {}", plugin_id, util::quoted(bin)));
  if (!plugins::grants::exec_allowed(grants, bin))
    return util::fail(fmt::format("{}: missing exec grant exec:{}", plugin_id, bin));
  // The application's own search path: what the plugin puts into `env` never
  // decides which program a grant names.
  auto found = engine::resolve::find_on_path(bin, std::nullopt);
  if (!found) return util::fail(fmt::format("{}: binary not found on PATH: {}", plugin_id, bin));
  return util::lossy_utf8(found->string());
}

util::Status require_agent_grant(const Grants& grants, const std::string& plugin_id) {
  if (grants_exactly(grants, "agent")) return {};
  return util::fail(fmt::format("{}: missing agent grant", plugin_id));
}

util::Result<std::string> plugin_agent_run_id(const std::string& plugin_id,
                                              const std::optional<std::string>& request_id) {
  std::string tail;
  if (request_id) {
    // Size counts bytes, and the digits keep the case they came in. An empty but present id fails
    // here; only an absent one gets a generated id.
    if (request_id->size() != 32 || !all_hex(*request_id))
      return util::fail("requestId must contain exactly 32 ASCII hexadecimal characters");
    tail = *request_id;
  } else {
    // A UUID's text is 36 characters, four of them dashes; dropping those leaves the 32 digits
    // owns_run expects.
    for (char c : util::new_uuid())
      if (c != '-') tail += c;
  }
  return "pa-" + plugin_id + "-" + tail;
}

bool owns_run(std::string_view plugin_id, std::string_view run_id) {
  // Counts "pa-", the plugin id and the dash after it. For plugin "git" that is 3 + 3 + 1 = 7, so
  // its run ids are 39 characters long.
  const std::size_t prefix = 3 + plugin_id.size() + 1;
  // The exact length comes first: it keeps the index and substr calls below in range, and it
  // separates ids that share a beginning. Plugin "a" expects 37 characters, so it does not own a
  // run of plugin "a-b", which has 39.
  if (run_id.size() != prefix + 32 || !run_id.starts_with("pa-")) return false;
  if (run_id.substr(3, plugin_id.size()) != plugin_id || run_id[prefix - 1] != '-') return false;
  return all_hex(run_id.substr(prefix));
}

util::Status require_workspace_permission(const Grants& grants, const std::string& plugin_id,
                                          const nlohmann::ordered_json* meta) {
  if (!grants_exactly(grants, "host:workspace"))
    return util::fail(fmt::format("{}: missing permission host:workspace", plugin_id));
  // The presence of the wsl key is enough, whatever its value, even null. The remote permission
  // adds to host:workspace and does not replace it, since that one was required above.
  if (meta && meta->is_object() && meta->contains("wsl") && !grants_exactly(grants, "host:workspace:remote"))
    return util::fail(fmt::format("{}: meta.wsl requires permission host:workspace:remote", plugin_id));
  return {};
}

}  // namespace plugin_caps
