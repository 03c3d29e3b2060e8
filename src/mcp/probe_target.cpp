/*
 * Turns an inventory entry id back into the server definition that a probe needs, by reading the
 * config file again. resolve_probe_target splits the id into source and name, finds the file of
 * that source and hands it to the JSON, TOML or YAML reader. It also marks entries whose file
 * belongs to the workspace. The readers pass on file and parse errors and answer "not found" when
 * the name is missing.
 */
#include "mcp/probe_target.hpp"

#include <fmt/format.h>

#include "mcp/sources/builtin.hpp"
#include "mcp/sources/toml_read.hpp"
#include "util/result.hpp"
#include "util/utf8.hpp"

namespace mcp {

namespace fs = std::filesystem;
namespace rd = sources::read;

namespace {

McpError missing_server(const std::string& name) {
  return McpError::not_found(fmt::format("配置文件中不存在 MCP 服务「{}」", name));
}

// The member of a JSON server map whose trimmed key is the name.
const ojson* json_member(const ojson* map, const std::string& name) {
  // A null map is allowed, so the result of json_map can be passed straight in. Keys are trimmed
  // because the wanted name was trimmed too: " github " in the file matches "github". The first
  // match wins. The pointer refers into the map and lives no longer than it does.
  if (!map || !map->is_object()) return nullptr;
  for (const auto& [key, value] : map->items())
    if (util::trim_unicode_space(key) == name) return &value;
  return nullptr;
}

const ojson* json_map(const ojson& root, std::string_view key) {
  if (!root.is_object()) return nullptr;
  auto it = root.find(key);
  return it == root.end() ? nullptr : &*it;
}

// With workspace_record the server map is taken from that workspace's entry under "projects";
// without it, from the top level of the file. The servers at the top level are not a fallback for
// a workspace that has no entry.
Result<McpServerSpec> from_json_file(const fs::path& path, const sources::McpSourceSpec& spec, const std::string& name,
                                     const std::optional<std::string>& workspace_record) {
  auto text = TRY(read_config_text(path));
  auto root = rd::is_jsonc_path(path) ? TRY(rd::parse_jsonc(text, util::path_text(path)))
                                      : TRY(parse_json_text(text, util::path_text(path)));
  const ojson* holder = &root;
  if (workspace_record) {
    const auto* projects = json_map(root, "projects");
    holder = projects && projects->is_object() ? find_project_entry(*projects, *workspace_record) : nullptr;
    if (!holder) return fail(missing_server(name));
  }
  const auto* server = json_member(json_map(*holder, spec.server_map_key.value_or("mcpServers")), name);
  // A member of the right name that is not an object is treated as missing.
  if (!server || !server->is_object()) return fail(missing_server(name));
  return rd::json_server_spec(*server, spec);
}

// A file without the server table and a table without the name give the same "not found" error. An
// entry of the right name that is not a table is passed over and the search goes on.
Result<McpServerSpec> from_toml_file(const fs::path& path, const sources::McpSourceSpec& spec, const std::string& name) {
  auto text = TRY(read_config_text(path));
  auto doc = TRY(parse_toml_text(text, util::path_text(path)));
  if (const auto* servers = toml_table_at(doc, spec.server_map_key.value_or("mcp_servers")))
    for (const auto& [key, node] : toml_members_in_order(*servers))
      if (util::trim_unicode_space(key) == name && node->as_table())
        return rd::toml_server_spec(*node->as_table(), spec);
  return fail(missing_server(name));
}

const McpError& workspace_required() {
  static const McpError e = McpError::invalid_input("a workspace is required for project-scoped MCP config");
  return e;
}

}  // namespace

// The id has the form "source:name". It is split at the first colon, so the name may contain more
// of them: "codex_user:a:b" means server "a:b" of source "codex_user". Built-in sources are tried
// first, then the registered ones.
Result<ProbeTarget> resolve_probe_target(std::string_view entry_id, const std::optional<std::string>& workspace) {
  auto colon = entry_id.find(':');
  if (colon == std::string_view::npos) return fail(McpError::invalid_input("invalid MCP entry id"));
  std::string source(entry_id.substr(0, colon));
  auto name = util::trim_unicode_space(entry_id.substr(colon + 1));
  if (name.empty()) return fail(McpError::invalid_input("MCP server name must not be empty"));

  // The built-in sources keep the standard key names.
  static const sources::McpSourceSpec kJsonKeys = [] {
    sources::McpSourceSpec s;
    s.server_map_key = "mcpServers";
    return s;
  }();
  static const sources::McpSourceSpec kTomlKeys = [] {
    sources::McpSourceSpec s;
    s.server_map_key = "mcp_servers";
    return s;
  }();
  ProbeTarget target;
  if (source == "claude_user") {
    target.spec = TRY(from_json_file(claude_user_file(), kJsonKeys, name, std::nullopt));
    return target;
  }
  if (source == "codex_user") {
    target.spec = TRY(from_toml_file(codex_user_file(), kTomlKeys, name));
    return target;
  }
  if (source == "claude_local" || source == "claude_project" || source == "codex_project") {
    // Checked before the three paths below, each of which dereferences the workspace.
    if (!workspace) return fail(workspace_required());
    if (source == "claude_local") {
      // This source lies in the user's own file, under the record of the workspace, so it is not
      // marked as a workspace file, unlike the two project sources.
      target.spec = TRY(from_json_file(claude_user_file(), kJsonKeys, name, *workspace));
    } else if (source == "claude_project") {
      target.spec = TRY(from_json_file(claude_project_file(*workspace), kJsonKeys, name, std::nullopt));
      target.workspace_file = true;
    } else {
      target.spec = TRY(from_toml_file(codex_project_file(*workspace), kTomlKeys, name));
      target.workspace_file = true;
    }
    return target;
  }

  const auto* row = sources::registered_source(source);
  if (!row) return fail(McpError::invalid_input("unknown MCP source"));
  auto file = sources::pick_existing_file(sources::candidate_paths(source, workspace));
  // None of the candidate paths yielded a file; this is reported apart from a file that lacks the
  // server.
  if (!file) return fail(McpError::not_found("配置文件不存在，无法连接"));
  // Set from the scope of the source, before the format is looked at, so it holds for all three
  // readers.
  target.workspace_file = row->scope == "project";
  if (row->format == "toml") {
    target.spec = TRY(from_toml_file(*file, *row, name));
  } else if (row->format == "yaml") {
    // Two levels of failure: TRY returns a read error at once, while an empty optional means that
    // the file was read but has no such server.
    auto spec = TRY(rd::dsh_server_spec(*file, name));
    if (!spec) return fail(missing_server(name));
    target.spec = std::move(*spec);
  } else {
    // Every format other than "toml" and "yaml" is read as JSON; from_json_file then chooses
    // between plain JSON and JSONC by the path.
    target.spec = TRY(from_json_file(*file, *row, name, std::nullopt));
  }
  return target;
}

}  // namespace mcp
