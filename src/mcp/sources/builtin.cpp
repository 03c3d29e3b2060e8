/*
 * Turns the Claude and Codex configuration files into one list of McpConfigEntry values.
 * read_builtin_sources hands each file that exists to the reader for its format and collects
 * entries and error messages side by side, so one broken file leaves the others listed. The JSON
 * readers share json_map_entries, while the Codex reader builds its entries from TOML itself.
 * Whether a Claude server is enabled is not settled by its own object: the workspace's record in
 * the user file and, for .mcp.json, the local settings lists are gathered first and passed in.
 * Nothing here is cached between calls.
 */
#include "mcp/sources/builtin.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "mcp/sources/toml_read.hpp"
#include "platform/env.hpp"
#include "util/utf8.hpp"

namespace mcp {

namespace fs = std::filesystem;

// The directory from the environment counts only if it already holds the file; otherwise the home
// path is returned, whether or not it exists, so callers still have to test it.
fs::path claude_user_file() {
  if (auto dir = platform::env::get("CLAUDE_CONFIG_DIR"); dir && !dir->empty()) {
    auto candidate = fs::path(*dir) / ".claude.json";
    if (is_file(candidate)) return candidate;
  }
  return paths::home_dir() / ".claude.json";
}
fs::path codex_user_file() { return paths::codex_config_toml_path(); }
fs::path codex_project_file(const std::string& ws) { return fs::path(ws) / ".codex" / "config.toml"; }
fs::path claude_project_file(const std::string& ws) { return fs::path(ws) / ".mcp.json"; }
fs::path claude_settings_local_file(const std::string& ws) { return fs::path(ws) / ".claude" / "settings.local.json"; }

// A missing file is described too, with its exists flag false, so a caller can show where the file
// would be.
McpSourceInfo source_info(std::string_view source, const fs::path& path) {
  return {std::string(source), util::path_text(path), is_file(path)};
}

// Accepts null, so the result of member() can be passed straight in. Anything but an array gives
// an empty list, and items that are not text are dropped: ["a", 1, "b"] gives a and b.
std::vector<std::string> string_items(const ojson* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& v : *value)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Tries the workspace text exactly as given before touching the disk. If that misses, symbolic
// links and dots are resolved: with /tmp/link pointing to /srv/app, a record stored under /srv/app
// is found for /tmp/link. A workspace that does not exist cannot be resolved and gives no key.
std::optional<std::string> find_project_key(const ojson& projects, const std::string& workspace) {
  if (!projects.is_object()) return std::nullopt;
  if (projects.contains(workspace)) return workspace;
  std::error_code ec;
  auto canonical = fs::canonical(workspace, ec);
  if (ec) return std::nullopt;
  auto text = util::path_text(canonical);
  if (projects.contains(text)) return text;
  return std::nullopt;
}

// The result points into `projects`, so it is valid only while that document lives unchanged.
const ojson* find_project_entry(const ojson& projects, const std::string& workspace) {
  auto key = find_project_key(projects, workspace);
  if (!key) return nullptr;
  return &projects.at(*key);
}

namespace {
// Returns null both for a missing key and for a value that is not an object, which lets callers
// chain lookups without checking types first. The pointer borrows from `object`.
const ojson* member(const ojson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
// Blank text counts as absent, so an optional that is set holds at least one visible character.
std::optional<std::string> text_of(const ojson& object, std::string_view key) {
  const auto* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  auto t = util::trim_unicode_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}
// Only the names are collected, never the values, which keeps the contents of env and headers out
// of the listing.
std::vector<std::string> keys_of(const ojson& object, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* v = member(object, key); v && v->is_object())
    for (const auto& [k, x] : v->items()) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

// Builds one entry for each named object in `map`. A null or non-object map means no servers and
// is not an error; an unknown source id is. Blank names and values that are not objects are
// skipped.
Result<std::vector<McpConfigEntry>> json_map_entries(const ojson* map, const fs::path& path, std::string_view source,
                                                     const std::string& version, const SettingsLists* lists,
                                                     const std::vector<std::string>& disabled_names,
                                                     bool workspace_given) {
  auto meta = sources::lookup_source(source);
  if (!meta) return fail(McpError::internal("unknown MCP source"));
  std::vector<McpConfigEntry> out;
  if (!map || !map->is_object()) return out;
  for (const auto& [key, value] : map->items()) {
    auto name = util::trim_unicode_space(key);
    if (name.empty() || !value.is_object()) continue;
    McpConfigEntry e;
    e.id = fmt::format("{}:{}", source, name);
    e.engine = std::string(meta->engine);
    e.name = name;
    e.source = std::string(source);
    e.scope = std::string(meta->scope);
    e.path = util::path_text(path);
    e.format = "json";
    e.version = version;
    // The workspace record's list is tested first and wins. The settings list matters only for
    // claude_project entries it did not name, and only if it is an array; in other cases the entry
    // keeps its default state.
    if (std::find(disabled_names.begin(), disabled_names.end(), name) != disabled_names.end()) {
      e.enabled = false;
    } else if (source == "claude_project" && lists && lists->disabled.is_array()) {
      auto names = string_items(&lists->disabled);
      e.enabled = std::find(names.begin(), names.end(), name) == names.end();
    }
    e.transport = text_of(value, "type");
    e.command = text_of(value, "command");
    // Masked before it is stored, because the entry is what to_json writes out.
    if (auto url = text_of(value, "url")) e.url = sources::read::mask_url(*url);
    if (const auto* args = member(value, "args"); args && args->is_array()) e.args_count = args->size();
    e.env_keys = keys_of(value, "env");
    e.header_keys = keys_of(value, "headers");
    e.writable = meta->writable;
    if (meta->readonly_reason_code) e.readonly_reason_code = std::string(*meta->readonly_reason_code);
    // The on/off state of these two sources comes from a workspace's record. Without a workspace
    // there is no such record, so this overrides the writable flag taken from the source's
    // metadata.
    if ((source == "claude_user" || source == "claude_local") && !workspace_given) {
      e.writable = false;
      e.readonly_reason_code = "needs_workspace";
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Reads two sources from one file: the top-level servers as claude_user and those in the
// workspace's record as claude_local. Both carry the same version, since it is computed from the
// whole text.
Result<std::vector<McpConfigEntry>> read_claude_user_file(const fs::path& path,
                                                          const std::optional<std::string>& workspace) {
  auto text = TRY(read_config_text(path));
  auto version = content_version(text);
  auto root = TRY(parse_json_text(text, util::path_text(path)));
  // Points into `root`, so `root` has to stay alive until the last use below.
  const ojson* record = nullptr;
  if (workspace)
    if (const auto* projects = member(root, "projects"); projects && projects->is_object())
      record = find_project_entry(*projects, *workspace);
  auto disabled = record ? string_items(member(*record, "disabledMcpServers")) : std::vector<std::string>{};
  auto out = TRY(json_map_entries(member(root, "mcpServers"), path, "claude_user", version, nullptr, disabled,
                                  workspace.has_value()));
  if (record) {
    // The same disabled list applies to both sources, so a name listed there switches off a user
    // server and a local server alike.
    auto local = TRY(json_map_entries(member(*record, "mcpServers"), path, "claude_local", version, nullptr, disabled,
                                      true));
    out.insert(out.end(), local.begin(), local.end());
  }
  return out;
}

// A missing file gives the default lists, but one that cannot be read or parsed is an error, which
// read_claude_project passes on instead of listing servers with a wrong state.
Result<SettingsLists> read_settings_local_lists(const fs::path& path) {
  SettingsLists lists;
  if (!is_file(path)) return lists;
  auto text = TRY(read_config_text(path));
  auto root = TRY(parse_json_text(text, util::path_text(path)));
  if (!root.is_object()) return lists;
  // Values are kept as raw JSON of whatever type they have; json_map_entries checks for an array
  // before using the disabled list.
  if (const auto* v = member(root, "enabledMcpjsonServers")) lists.enabled = *v;
  if (const auto* v = member(root, "disabledMcpjsonServers")) lists.disabled = *v;
  if (const auto* v = member(root, "enableAllProjectMcpServers")) lists.enable_all = *v;
  return lists;
}

Result<std::vector<McpConfigEntry>> read_claude_project(const std::string& workspace) {
  auto path = claude_project_file(workspace);
  auto text = TRY(read_config_text(path));
  auto version = content_version(text);
  auto root = TRY(parse_json_text(text, util::path_text(path)));
  auto lists = TRY(read_settings_local_lists(claude_settings_local_file(workspace)));
  std::vector<std::string> disabled;
  // The user file only adds disabled names here, so a failure to read or parse it is ignored and
  // the project's servers are still listed. read_claude_user_file reports such an error under its
  // own source.
  if (auto user = read_config_text(claude_user_file()))
    if (auto parsed = parse_json_text(*user, ""))
      if (const auto* projects = member(*parsed, "projects"); projects && projects->is_object())
        if (const auto* record = find_project_entry(*projects, workspace))
          disabled = string_items(member(*record, "disabledMcpServers"));
  return json_map_entries(member(root, "mcpServers"), path, "claude_project", version, &lists, disabled, true);
}

// The source id decides the labels only; codex_user and codex_project files are parsed in the same
// way.
Result<std::vector<McpConfigEntry>> read_codex_toml(const fs::path& path, std::string_view source) {
  auto meta = sources::lookup_source(source);
  if (!meta) return fail(McpError::internal("unknown MCP source"));
  auto text = TRY(read_config_text(path));
  auto version = content_version(text);
  auto doc = TRY(parse_toml_text(text, util::path_text(path)));
  std::vector<McpConfigEntry> out;
  const auto* servers = toml_table_at(doc, "mcp_servers");
  if (!servers) return out;
  // Keeps the order in which the servers are written in the file, which plain iteration over the
  // table would not.
  for (const auto& [key, node] : toml_members_in_order(*servers)) {
    auto name = util::trim_unicode_space(key);
    const auto* table = node->as_table();
    if (name.empty() || !table) continue;
    McpConfigEntry e;
    e.id = fmt::format("{}:{}", source, name);
    e.engine = std::string(meta->engine);
    e.name = name;
    e.source = std::string(source);
    e.scope = std::string(meta->scope);
    e.path = util::path_text(path);
    e.format = "toml";
    e.version = version;
    const auto* en = table->get("enabled");
    // Only a boolean false disables a server. A missing key, or text such as "false", leaves it
    // enabled.
    e.enabled = !(en && en->is_boolean() && !en->as_boolean()->get());
    e.transport = toml_text(*table, "type");
    e.command = toml_text(*table, "command");
    if (auto url = toml_text(*table, "url")) e.url = sources::read::mask_url(*url);
    if (const auto* args = table->get("args"); args && args->is_array()) e.args_count = args->as_array()->size();
    e.env_keys = toml_keys(*table, "env");
    e.writable = true;
    out.push_back(std::move(e));
  }
  return out;
}

// Entries come out in a fixed order: Claude user and local, Claude project, Codex user, Codex
// project. Missing files are passed over silently, and project files need a workspace.
McpConfigSection read_builtin_sources(const std::optional<std::string>& workspace) {
  McpConfigSection section;
  // Either appends every entry of one source or records one error for it, so a failed source never
  // contributes part of its servers.
  auto take = [&](std::string_view source, const fs::path& path, Result<std::vector<McpConfigEntry>> r) {
    if (!r) {
      section.errors.push_back({std::string(source), util::path_text(path), r.error().message});
      return;
    }
    for (auto& e : *r) section.entries.push_back(std::move(e));
  };
  auto user = claude_user_file();
  if (is_file(user)) take("claude_user", user, read_claude_user_file(user, workspace));
  if (workspace) {
    auto project = claude_project_file(*workspace);
    if (is_file(project)) take("claude_project", project, read_claude_project(*workspace));
  }
  auto codex = codex_user_file();
  if (is_file(codex)) take("codex_user", codex, read_codex_toml(codex, "codex_user"));
  if (workspace) {
    auto project = codex_project_file(*workspace);
    if (is_file(project)) take("codex_project", project, read_codex_toml(project, "codex_project"));
  }
  return section;
}

// Describes files without reading them. An engine other than claude or codex gives an empty list.
std::vector<McpSourceInfo> builtin_source_infos(std::string_view engine, const std::optional<std::string>& workspace) {
  std::vector<McpSourceInfo> out;
  if (engine == "claude") {
    auto user = claude_user_file();
    out.push_back(source_info("claude_user", user));
    // The local records live inside the user file, so both sources show the same path.
    out.push_back(source_info("claude_local", user));
    if (workspace) out.push_back(source_info("claude_project", claude_project_file(*workspace)));
  } else if (engine == "codex") {
    out.push_back(source_info("codex_user", codex_user_file()));
    if (workspace) out.push_back(source_info("codex_project", codex_project_file(*workspace)));
  }
  return out;
}

}  // namespace mcp
