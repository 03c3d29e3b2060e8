/*
 * Switches one configured MCP server on or off in the file its agent reads, then returns the entry
 * as read back from disk. set_enabled splits the entry id, rejects read-only sources and hands
 * over to one routine per kind of source, all under one mutex. Each routine runs its edit inside
 * rewrite_bytes or rewrite_text, so parsing and changing start from the bytes about to be
 * replaced. TOML goes through an editor that keeps the layout, whereas JSON is parsed and printed
 * anew. An error after the write step, such as an entry not found on rereading, does not undo the
 * write.
 */
#include "mcp/writer.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "files/guard.hpp"
#include "mcp/sources/builtin.hpp"
#include "mcp/sources/toml_read.hpp"
#include "platform/file_lock.hpp"
#include "settings/atomic_write.hpp"
#include "util/json_swap_remove.hpp"
#include "util/toml_edit.hpp"
#include "util/utf8.hpp"

namespace mcp {

namespace fs = std::filesystem;

namespace {

// Held by set_enabled over both the write and the reread, so two toggles in this process cannot
// mix. set_codex_enabled does not take it itself and relies on the file lock when called directly.
std::mutex MCP_WRITE_LOCK;

McpError no_server(const std::string& name) {
  return McpError::not_found(fmt::format("配置文件中不存在 MCP 服务「{}」", name));
}

// The agents rewrite their own files while the desktop runs, and so may the
// user: a file is read, edited and replaced as one step that starts over when
// the file changed in between (settings::rewrite_shared_file).
using BytesEdit = std::function<Result<std::optional<std::string>>(const std::optional<std::string>& bytes)>;
using TextEdit = std::function<Result<std::optional<std::string>>(std::string text)>;

// The edit may run more than once, as a changed file starts the step over. It must therefore work
// from the bytes it is given and keep nothing from an earlier run.
Status rewrite_bytes(const fs::path& path, const BytesEdit& edit) {
  // A user's ~/.claude.json grows with every project, as read_config_text allows.
  settings::SharedRewriteOptions options;
  options.max_bytes = kMaxConfigBytes;
  auto failure = [&](const settings::SharedRewriteFailure& f) {
    using Step = settings::SharedRewriteFailure::Step;
    // A file that kept changing is reported as a conflict, apart from real I/O trouble. A read
    // failure with an error number keeps its system cause and path; everything else becomes an
    // internal error with the step's own message.
    if (f.step == Step::Changed) return McpError::conflict();
    if (f.step == Step::Read && f.error != 0) return McpError::from_io(path, std::error_code(f.error, std::generic_category()));
    return McpError::internal(f.message);
  };
  return settings::rewrite_shared_file(path, edit, failure, options);
}

// The same for a file that must be there, as UTF-8 text.
Status rewrite_text(const fs::path& path, const TextEdit& edit) {
  // The bytes are turned into text on each run, so a file that vanishes or stops being valid text
  // between two tries fails before the edit sees it.
  return rewrite_bytes(path, [&](const std::optional<std::string>& bytes) -> Result<std::optional<std::string>> {
    return edit(TRY(config_text_of(path, bytes)));
  });
}

// An exception from the printer becomes an error result here, so the rewrite ends through the
// normal error path and no partial text is handed on.
Result<std::optional<std::string>> json_text(const ojson& value) {
  std::string text;
  try {
    text = settings::pretty_json(value);
  } catch (const std::exception& e) {
    return fail(McpError::internal(e.what()));
  }
  text += '\n';
  return text;
}

// A project file to be written must land inside the workspace.
Status confine_to_workspace(const fs::path& path, const std::string& workspace) {
  // Callers run this before creating directories or writing, so a refused path leaves nothing
  // behind.
  if (!files::lands_within_workspace(path, workspace))
    return fail(McpError::readonly("配置文件链接到工作区之外，未做修改"));
  return {};
}

// Parses the text for the format-preserving edit; the message as toml++ gives it.
Result<toml_edit::Document> edit_document(const fs::path& path, const std::string& text) {
  // The parsed table is dropped; this call is there for its error. The editor then parses the same
  // text itself, and a failure there gets the same "<path>: invalid TOML:" form.
  TRY(parse_toml_text(text, util::path_text(path)));
  auto doc = toml_edit::Document::parse(text);
  if (!doc) return fail(McpError::format(fmt::format("{}: invalid TOML: {}", util::path_text(path), doc.error())));
  return std::move(*doc);
}

// Checked from the outside in, so the error tells a missing mcp_servers table from a missing
// server. Running it before the set keeps a toggle to servers that are already defined.
Status require_server_table(const toml_edit::Document& doc, const std::string& name) {
  if (!doc.is_table({"mcp_servers"})) return fail(McpError::not_found("配置文件中没有 mcp_servers 表"));
  if (!doc.is_table({"mcp_servers", name})) return fail(no_server(name));
  return {};
}

Status set_toml(toml_edit::Document& doc, const toml_edit::Path& table, const toml_edit::Path& key,
                const toml_edit::Value& value) {
  auto r = doc.set(table, key, value);
  if (!r) return fail(McpError::internal(r.error()));
  return {};
}

// Grok's state sits in two places, the server's own `enabled` and the top-level
// `disabled_mcp_servers` list. Both are changed in one rewrite, so the file is never saved with
// only one of them updated.
Status set_grok_enabled(const fs::path& path, const std::string& name, bool enabled,
                        const std::optional<std::string>& version) {
  // Held until the function returns, which covers reading, editing and replacing the file.
  auto held = platform::lock_file(path);
  return rewrite_text(path, [&](std::string text) -> Result<std::optional<std::string>> {
    // Checked inside the edit, so the version is compared with the very text being replaced, again
    // on each retry.
    TRY(sources::read::check_version(text, version));
    // Two views of the same text: `parsed` is only read, for the disabled list, while `doc` takes
    // the changes and yields the new text.
    auto parsed = TRY(parse_toml_text(text, util::path_text(path)));
    auto doc = TRY(edit_document(path, text));
    TRY(require_server_table(doc, name));
    TRY(set_toml(doc, {"mcp_servers", name}, {"enabled"}, enabled));
    auto names = TRY(sources::read::read_toml_disabled_list(parsed));
    // Removing before adding keeps the name from appearing twice. With ["a", "b"], disabling "a"
    // gives ["b", "a"] and enabling it gives ["b"]; enabling "b" after that empties the list, and
    // the key is removed.
    std::erase(names, name);
    if (!enabled) names.push_back(name);
    if (names.empty()) {
      auto r = doc.remove({"disabled_mcp_servers"});
      if (!r) return fail(McpError::internal(r.error()));
    } else {
      TRY(set_toml(doc, {}, {"disabled_mcp_servers"}, names));
    }
    return doc.text();
  });
}

// Only grok_user and the two opencode rows have a way to be written. A row made writable in the
// source table still ends in the read-only error until it gets a branch here.
Result<McpConfigEntry> set_registered(const sources::McpSourceSpec& spec, const std::string& name, bool enabled,
                                      const std::optional<std::string>& version,
                                      const std::optional<std::string>& workspace) {
  // Edits the first existing candidate and creates no file: without one, the server cannot be
  // defined either.
  auto file = sources::pick_existing_file(sources::candidate_paths(spec.id, workspace));
  if (!file) return fail(McpError::not_found("配置文件不存在，未做修改"));
  if (spec.id == "grok_user") {
    TRY(set_grok_enabled(*file, name, enabled, version));
  } else if (spec.id == "opencode_user" || spec.id == "opencode_project") {
    // The JSON branch prints the whole file from parsed values, and those have no place for
    // comments.
    if (sources::read::is_jsonc_path(*file))
      return fail(McpError::readonly("JSONC 文件带注释，写入会丢注释，未做修改"));
    // Only project files are confined; the user's own file lies outside any workspace by nature.
    if (spec.scope == "project" && workspace) TRY(confine_to_workspace(*file, *workspace));
    TRY(rewrite_text(*file, [&](std::string text) -> Result<std::optional<std::string>> {
      TRY(sources::read::check_version(text, version));
      auto root = TRY(parse_json_text(text, util::path_text(*file)));
      auto map_key = std::string(spec.server_map_key.value_or("mcp"));
      if (!root.is_object() || !root.contains(map_key) || !root[map_key].is_object())
        return fail(McpError::not_found(fmt::format("配置文件中没有 {} 表", map_key)));
      auto& map = root[map_key];
      // The server must already be there as an object, since indexing with a new name would add a
      // member instead of failing.
      if (!map.contains(name) || !map[name].is_object()) return fail(no_server(name));
      // The flag is stored in the sense its key has: enabling writes `enabled` true for style 0
      // but `disabled` false for style 1. Style 2 has no key to write, so it fails and the file
      // stays as it was.
      if (spec.toggle_style == 0)
        map[name]["enabled"] = enabled;
      else if (spec.toggle_style == 1)
        map[name]["disabled"] = !enabled;
      else
        return fail(McpError::readonly("该来源没有原生启停开关"));
      return json_text(root);
    }));
  } else {
    return fail(McpError::readonly("this MCP source is read-only in the current build"));
  }
  // Read back from disk instead of being built from the arguments, so the caller gets the state
  // and version the file now has.
  auto entries = TRY(sources::read::read_source(spec, *file));
  for (auto& e : entries)
    if (e.name == name) return e;
  return fail(McpError::not_found(fmt::format("写入后未找到 MCP 服务「{}」", name)));
}

// The server is defined in one file and switched in another: `version` and the existence check
// apply to the project's MCP file, which is only read, while the choice is written to the local
// settings file.
Result<McpConfigEntry> set_claude_project(const std::string& ws, const std::string& name, bool enabled,
                                          const std::optional<std::string>& version) {
  auto mcp_json = claude_project_file(ws);
  auto settings_file = claude_settings_local_file(ws);
  // Comes before create_directories, which could otherwise make directories outside the workspace
  // through a link.
  TRY(confine_to_workspace(settings_file, ws));
  auto text = TRY(read_config_text(mcp_json));
  TRY(sources::read::check_version(text, version));
  auto root = TRY(parse_json_text(text, util::path_text(mcp_json)));
  if (!root.is_object() || !root.contains("mcpServers") || !root["mcpServers"].is_object() ||
      !root["mcpServers"].contains(name))
    return fail(no_server(name));
  // Done only once the server is known to exist, so a request for an unknown name creates nothing.
  // A directory that is already there is not an error.
  std::error_code ec;
  fs::create_directories(settings_file.parent_path(), ec);
  if (ec) return fail(McpError::from_io(settings_file.parent_path(), ec));
  TRY(rewrite_bytes(settings_file, [&](const std::optional<std::string>& bytes) -> Result<std::optional<std::string>> {
    // A missing settings file counts as an empty object and is created by the write. An existing
    // one must parse to an object, or it is left alone.
    ojson settings_value = ojson::object();
    if (bytes) {
      auto s = TRY(config_text_of(settings_file, bytes));
      settings_value = TRY(parse_json_text(s, util::path_text(settings_file)));
      if (!settings_value.is_object()) return fail(McpError::format("settings.local.json 根节点不是对象"));
    }
    // Both lists are read before either changes; one that is present but not an array stops the
    // edit instead of being overwritten.
    auto on = TRY(json_string_list(settings_value, "enabledMcpjsonServers"));
    auto off = TRY(json_string_list(settings_value, "disabledMcpjsonServers"));
    // Taken out of both lists and added to one, so the name cannot be enabled and disabled at
    // once. With enabled ["a"] and disabled ["b"], disabling "a" leaves the first empty, which
    // drops its key, and makes the second ["b", "a"].
    std::erase(on, name);
    std::erase(off, name);
    (enabled ? on : off).push_back(name);
    set_json_string_list(settings_value, "enabledMcpjsonServers", on);
    set_json_string_list(settings_value, "disabledMcpjsonServers", off);
    return json_text(settings_value);
  }));
  return reread_entry(mcp_json, "claude_project", name, ws);
}

// Serves claude_user and claude_local alike. The switch is the `disabledMcpServers` list in the
// record of project `ws`, so even a server defined for the whole user is turned off for that one
// project only.
Result<McpConfigEntry> set_claude_user(std::string_view source, const std::string& ws, const std::string& name,
                                       bool enabled, const std::optional<std::string>& version) {
  auto path = claude_user_file();
  TRY(rewrite_text(path, [&](std::string text) -> Result<std::optional<std::string>> {
    TRY(sources::read::check_version(text, version));
    auto root = TRY(parse_json_text(text, util::path_text(path)));
    // The name may be defined at the top level or in this project's own record; the second is
    // searched only when the first has no match.
    bool exists = false;
    if (root.is_object()) {
      if (auto it = root.find("mcpServers"); it != root.end() && it->is_object() && it->contains(name)) exists = true;
      if (auto it = root.find("projects"); !exists && it != root.end() && it->is_object())
        if (const auto* record = find_project_entry(*it, ws); record && record->is_object())
          if (auto m = record->find("mcpServers"); m != record->end() && m->is_object() && m->contains(name))
            exists = true;
    }
    if (!exists) return fail(no_server(name));
    // The project's record must exist already, even for a server found at the top level, because
    // that is where the choice is stored. No record is created for an unknown project.
    auto projects = root.find("projects");
    if (projects == root.end() || !projects->is_object())
      return fail(McpError::not_found("配置文件中没有这个项目的记录，未做修改"));
    auto key = find_project_key(*projects, ws);
    if (!key) return fail(McpError::not_found("配置文件中没有这个项目的记录，未做修改"));
    // A reference into `root`, so changing the list below changes the document that is printed at
    // the end.
    auto& record = (*projects)[*key];
    if (!record.is_object()) return fail(McpError::format("projects 条目不是对象，未做修改"));
    std::vector<std::string> names;
    if (auto it = record.find("disabledMcpServers"); it != record.end()) {
      if (!it->is_array()) return fail(McpError::format("disabledMcpServers 不是数组，未做修改"));
      names = string_items(&*it);
    }
    // There is no list of enabled names here: enabling just takes the name off. With ["a"],
    // enabling "a" empties the list and its key goes away; disabling "a" again leaves it listed
    // once.
    std::erase(names, name);
    if (!enabled) names.push_back(name);
    set_json_string_list(record, "disabledMcpServers", names);
    return json_text(root);
  }));
  return reread_entry(path, source, name, ws);
}

}  // namespace

// An absent workspace and one of only blanks fail alike. Otherwise the trimmed text is returned,
// and callers should use it in place of the raw argument.
Result<std::string> require_workspace(const std::optional<std::string>& workspace) {
  auto t = workspace ? util::trim_unicode_space(*workspace) : std::string();
  if (t.empty()) return fail(McpError::invalid_input("a workspace is required for project-scoped MCP config"));
  return t;
}

// An absent key is an empty list, but a value of another type is an error, so the caller cannot
// replace data it did not understand.
Result<std::vector<std::string>> json_string_list(const ojson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::vector<std::string>{};
  if (!it->is_array()) return fail(McpError::format(fmt::format("{} 不是数组，未做修改", key)));
  return string_items(&*it);
}

// An empty list removes the key instead of storing [], which json_string_list reads back as the
// same empty list.
void set_json_string_list(ojson& object, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) {
    util::swap_remove_member(object, std::string(key));
    return;
  }
  object[std::string(key)] = items;
}

// Codex has a single switch, `enabled` in the server's table, so no list has to be kept in step as
// for Grok. Checking the project path against the workspace is left to the caller.
Status set_codex_enabled(const fs::path& path, const std::string& name, bool enabled,
                         const std::optional<std::string>& version) {
  // The maker-service save and the provider store rewrite this file too.
  auto held = platform::lock_file(path);
  return rewrite_text(path, [&](std::string text) -> Result<std::optional<std::string>> {
    TRY(sources::read::check_version(text, version));
    auto doc = TRY(edit_document(path, text));
    TRY(require_server_table(doc, name));
    TRY(set_toml(doc, {"mcp_servers", name}, {"enabled"}, enabled));
    return doc.text();
  });
}

// Picks the reader by source. A source without a branch, or claude_project without a workspace,
// leaves the list empty and ends as not found.
Result<McpConfigEntry> reread_entry(const fs::path& path, std::string_view source, const std::string& name,
                                    const std::optional<std::string>& workspace) {
  Result<std::vector<McpConfigEntry>> entries = std::vector<McpConfigEntry>{};
  if (source == "codex_user" || source == "codex_project")
    entries = read_codex_toml(path, source);
  else if (source == "claude_user" || source == "claude_local")
    entries = read_claude_user_file(path, workspace);
  else if (source == "claude_project" && workspace)
    entries = read_claude_project(*workspace);
  if (!entries) return fail(std::move(entries).error());
  // The name alone is not enough: one Claude user file serves both claude_user and claude_local,
  // and the same name may be defined in each.
  for (auto& e : *entries)
    if (e.source == source && e.name == name) return e;
  return fail(McpError::not_found(fmt::format("MCP server \"{}\" not found after write", name)));
}

// An entry id is "<source>:<name>", split at the first colon so that a name may contain colons:
// "codex_user:a:b" means server "a:b" of codex_user. The id and the right to write are checked
// before any lock is taken or file opened.
Result<McpConfigEntry> set_enabled(const std::string& entry_id, bool enabled, const std::optional<std::string>& version,
                                   const std::optional<std::string>& workspace) {
  auto colon = entry_id.find(':');
  if (colon == std::string::npos) return fail(McpError::invalid_input("invalid MCP entry id"));
  auto source = entry_id.substr(0, colon);
  auto meta = sources::lookup_source(source);
  if (!meta) return fail(McpError::invalid_input("unknown MCP source"));
  // The message is the reason text if there is one, else the code, such as "shared_project_file"
  // for kimi_project, else a general sentence.
  if (!meta->writable)
    return fail(McpError::readonly(std::string(
        meta->readonly_reason.value_or(meta->readonly_reason_code.value_or("this MCP source is read-only")))));
  auto name = util::trim_unicode_space(std::string_view(entry_id).substr(colon + 1));
  if (name.empty()) return fail(McpError::invalid_input("MCP server name must not be empty"));

  std::lock_guard lock(MCP_WRITE_LOCK);
  if (source == "codex_user") {
    auto path = codex_user_file();
    TRY(set_codex_enabled(path, name, enabled, version));
    return reread_entry(path, source, name, std::nullopt);
  }
  if (source == "codex_project") {
    auto ws = TRY(require_workspace(workspace));
    auto path = codex_project_file(ws);
    // Must come before set_codex_enabled, which would otherwise follow a link and edit a file
    // elsewhere.
    TRY(confine_to_workspace(path, ws));
    TRY(set_codex_enabled(path, name, enabled, version));
    return reread_entry(path, source, name, ws);
  }
  if (source == "claude_project") {
    auto ws = TRY(require_workspace(workspace));
    return set_claude_project(ws, name, enabled, version);
  }
  // The user-wide source needs a workspace too, since its switch is kept in a project's record.
  if (source == "claude_user" || source == "claude_local") {
    auto ws = TRY(require_workspace(workspace));
    return set_claude_user(source, ws, name, enabled, version);
  }
  if (const auto* spec = sources::registered_source(source)) return set_registered(*spec, name, enabled, version, workspace);
  // Reached only by a source that lookup_source calls writable but that has neither a branch above
  // nor a registered row, such as a new built-in one.
  return fail(McpError::readonly("this MCP source is read-only in the current build"));
}

}  // namespace mcp
