/*
 * Gates for a Codex planning run that has to stay read-only. The checks of version, configuration
 * and sandbox each take one JSON answer and return an error at the first thing they cannot
 * confirm, so a missing or wrongly typed member counts as a refusal. The configuration check also
 * needs the isolated home folder, because a user layer passes when its file is that home's
 * config.toml. No state is kept between calls.
 */
#include "engine/agents/codex/read_only_checks.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "engine/run/json_access.hpp"
#include "engine/run/launch.hpp"
#include "util/utf8.hpp"

namespace engine::codex_read_only {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

using json_access::member;

// check_config wants each of these reported as false, so a name that Codex leaves out of its
// answer refuses the run. The array size is written out and has to change with the list.
constexpr std::array<std::string_view, 29> kFeatures{
    "apps", "plugins", "remote_plugin", "hooks", "code_mode", "code_mode_only", "code_mode_host",
    "code_mode_prewarm", "multi_agent", "multi_agent_v2", "guardianv2", "guardian_ext", "shell_snapshot",
    "shell_snapshot_v2", "shell_zsh_fork", "unified_exec_zsh_fork", "browser_use", "computer_use",
    "in_app_browser", "in_app_local_automation", "memories", "skill_mcp_dependency_install", "tool_suggest",
    "recommended_plugins", "workspace_dependencies", "image_generation", "artifact", "remote_control",
    "standalone_web_search"};

// The returned pointer points into `v` and lives no longer than it. An absent member and one that
// is no string both give null, and a JSON exception is turned into null too.
const std::string* text_at(const Json& v, const char* pointer) {
  try {
    auto ptr = Json::json_pointer(pointer);
    if (!v.contains(ptr)) return nullptr;
    auto& at = v.at(ptr);
    return at.is_string() ? &at.get_ref<const std::string&>() : nullptr;
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

// A missing path, a plain file and a folder that cannot be listed all give false, so true means
// the folder was opened and seen to hold nothing.
bool empty_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  return it == fs::directory_iterator();
}

// Decides by the layer's type; a type not handled here is refused, so a new kind of layer blocks
// the run until it gets a rule.
bool layer_accepted(const Json& layer, const fs::path& home) {
  auto* type = text_at(layer, "/name/type");
  if (!type) return false;
  if (*type == "sessionFlags") return true;
  if (*type == "user") {
    auto* file = text_at(layer, "/name/file");
    // Paths are compared as written, without resolving links, so `home` has to be spelled the way
    // Codex reports it.
    return file && fs::path(*file) == home / "config.toml";
  }
  // A project layer passes when it carries a non-empty reason for being disabled; without one it
  // counts as active.
  if (*type == "project") {
    auto* reason = member(layer, "disabledReason");
    return reason && reason->is_string() && !reason->get_ref<const std::string&>().empty();
  }
  // A system layer must have an empty configuration and an empty rules folder beside its file: for
  // /etc/codex/config.toml that is /etc/codex/rules.
  if (*type == "system") {
    auto* config = member(layer, "config");
    if (!config || !config->is_object() || !config->empty()) return false;
    auto* file = text_at(layer, "/name/file");
    if (!file) return false;
    fs::path path(*file);
    // A relative path would be looked up from this process's working folder, and the root is its
    // own parent, so neither names a usable folder.
    if (!path.is_absolute() || !path.has_parent_path() || path.parent_path() == path) return false;
    return empty_folder(path.parent_path() / "rules");
  }
  return false;
}

}  // namespace

bool is_plugin_read_only(const LaunchRequest& request) { return request.permission_mode == kMode; }

std::optional<std::string> model_for_mode(std::string_view engine, const std::optional<std::string>& model,
                                          bool read_only) {
  if (engine == "codex" && read_only) return std::nullopt;
  return model;
}

// Looks in the command's own environment and not in that of this process, whose CODEX_HOME need
// not be the isolated one.
util::Result<fs::path> isolated_home(const ProcessCommand& command) {
  if (command.env)
    if (auto it = command.env->find("CODEX_HOME"); it != command.env->end()) return fs::path(it->second);
  return util::fail("Codex read-only launch has no isolated home");
}

// Compares the whole word after the first slash: "codex/0.154.0 (x)" gives "0.154.0" and passes,
// while "codex/0.154.0-beta" is refused.
util::Status check_version(const Json& result) {
  const auto refuse = util::fail("Codex read-only planning requires audited Codex 0.154.0; refusing an unverified version");
  auto* agent = member(result, "userAgent");
  if (!agent || !agent->is_string()) return refuse;
  std::string_view text = agent->get_ref<const std::string&>();
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return refuse;
  std::string_view rest = util::trim_start_unicode_space(text.substr(slash + 1));
  std::size_t end = 0;
  while (end < rest.size()) {
    char32_t cp = 0;
    auto len = util::decode_utf8(rest, end, cp);
    // An undecodable byte counts as one character of the word; a step of zero would never end the
    // loop.
    if (len == 0) len = 1;
    else if (util::is_unicode_space(cp)) break;
    end += len;
  }
  if (rest.substr(0, end) != "0.154.0") return refuse;
  return {};
}

util::Status check_config(const Json& result, const fs::path& home) {
  auto* config = member(result, "config");
  if (!config || config->is_null()) return util::fail("Missing isolated Codex config");
  auto* mcp = member(*config, "mcp_servers");
  // An absent mcp_servers is refused like a filled one; what passes is an object without members.
  if (!mcp || !mcp->is_object() || !mcp->empty())
    return util::fail("Isolated Codex planning refuses inherited MCP servers");
  auto* features = member(*config, "features");
  for (auto name : kFeatures) {
    auto* f = features ? member(*features, name) : nullptr;
    // The comparison includes the type, so null, 0 or "false" do not pass for false.
    if (!f || *f != Json(false))
      return util::fail("Codex planning cannot verify features." + std::string(name) + " is disabled");
  }
  const std::array<std::pair<std::string_view, Json>, 6> settings{{
      {"notify", Json::array()},
      {"allow_login_shell", Json(false)},
      {"sandbox_mode", Json("read-only")},
      {"approval_policy", Json("never")},
      {"web_search", Json("disabled")},
      {"project_root_markers", Json::array()},
  }};
  for (auto& [key, want] : settings) {
    auto* v = member(*config, key);
    if (!v || *v != want) return util::fail("Codex planning cannot verify " + std::string(key));
  }
  auto* layers = member(result, "layers");
  if (!layers || !layers->is_array()) return util::fail("Missing Codex config layers");
  // One refused layer is enough to refuse the whole configuration.
  for (auto& layer : *layers)
    if (!layer_accepted(layer, home))
      return util::fail("Codex planning refuses active external or managed configuration layers");
  return {};
}

util::Status check_sandbox(const Json& result) {
  auto* policy = member(result, "approvalPolicy");
  auto* type = text_at(result, "/sandbox/type");
  auto* sandbox = member(result, "sandbox");
  auto* network = sandbox ? member(*sandbox, "networkAccess") : nullptr;
  // Each pointer is tested before it is dereferenced, so the order inside this condition matters.
  if (!policy || *policy != Json("never") || !type || *type != "readOnly" || !network || *network != Json(false))
    return util::fail("Codex did not confirm read-only sandbox with network disabled and approvals never");
  return {};
}

}  // namespace engine::codex_read_only
