/*
 * Reads the table-driven MCP sources in JSON, JSONC, TOML and YAML, and holds helpers shared with
 * the built-in sources. Two kinds of result come out of the same files: McpConfigEntry is for
 * display, with masked URLs, argument counts and key names, while McpServerSpec carries the real
 * arguments, values and URL needed to reach a server. For listing, read_registered_sources picks a
 * file per source, read_source chooses the reader by format, and the reader fills entries that
 * start from base_entry. The McpSourceSpec supplies the key names, so JSON and TOML dialects
 * differ by data and not by code. The YAML profile has its own walker, dsh_servers, used by both
 * its listing and its spec lookup.
 */
#include "mcp/sources/read.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "mcp/sources/toml_read.hpp"
#include "util/ascii.hpp"
#include "util/json_member.hpp"
#include "util/lowercase.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"
#include "util/yaml_scalar.hpp"

namespace mcp {

namespace fs = std::filesystem;

namespace {
}  // namespace

// Arguments appear only as a count, and env and headers only as key names, so their values do not
// reach the output.
ojson to_json(const McpConfigEntry& e) {
  ojson out = ojson::object();
  out["id"] = e.id;
  out["engine"] = e.engine;
  out["name"] = e.name;
  out["source"] = e.source;
  out["scope"] = e.scope;
  out["path"] = e.path;
  out["format"] = e.format;
  out["enabled"] = e.enabled;
  out["transport"] = util::json_or_null<ojson>(e.transport);
  out["command"] = util::json_or_null<ojson>(e.command);
  out["argsCount"] = e.args_count;
  out["url"] = util::json_or_null<ojson>(e.url);
  out["envKeys"] = e.env_keys;
  out["headerKeys"] = e.header_keys;
  out["writable"] = e.writable;
  out["readonlyReason"] = util::json_or_null<ojson>(e.readonly_reason);
  util::set_if_present(out, "readonlyReasonCode", e.readonly_reason_code);
  out["version"] = e.version;
  return out;
}

ojson to_json(const McpSourceError& e) {
  ojson out = ojson::object();
  out["source"] = e.source;
  out["path"] = e.path;
  out["message"] = e.message;
  return out;
}

ojson to_json(const McpSourceInfo& i) {
  ojson out = ojson::object();
  out["source"] = i.source;
  out["path"] = i.path;
  out["exists"] = i.exists;
  return out;
}

// Both members are created as arrays first, so an empty section gives [] for each and not null.
ojson to_json(const McpConfigSection& s) {
  ojson out = ojson::object();
  out["entries"] = ojson::array();
  for (const auto& e : s.entries) out["entries"].push_back(to_json(e));
  out["errors"] = ojson::array();
  for (const auto& e : s.errors) out["errors"].push_back(to_json(e));
  return out;
}

// Turns the parser's exception into a Result, so callers see a bad file as an ordinary error. The
// message carries line and column.
Result<toml::table> parse_toml_text(const std::string& text, std::string_view path) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(McpError::format(fmt::format("{}: invalid TOML: {} (line {}, column {})", path, e.description(),
                                             e.source().begin.line, e.source().begin.column)));
  }
}

namespace {
using Pos = std::pair<std::uint32_t, std::uint32_t>;
// Finds the first place in the file where a node or anything in its nested tables is written.
// Tables are followed to any depth; arrays count by their own position only.
Pos earliest(const toml::node& node) {
  Pos best{UINT32_MAX, UINT32_MAX};
  const auto& b = node.source().begin;
  // Line numbers start at 1, so 0 means that no position is known. The maximum stands in for it,
  // which makes any real position win the comparison.
  if (b.line > 0) best = {b.line, b.column};
  if (const auto* t = node.as_table())
    for (const auto& [k, v] : *t) {
      best = std::min(best, Pos{k.source().begin.line ? k.source().begin.line : UINT32_MAX, k.source().begin.column});
      best = std::min(best, earliest(v));
    }
  return best;
}
}  // namespace

std::vector<std::pair<std::string, const toml::node*>> toml_members_in_order(const toml::table& table) {
  std::vector<std::tuple<Pos, std::string, const toml::node*>> items;
  for (const auto& [k, v] : table) {
    // The contents are considered as well as the key, so a table that has no position of its own
    // is placed by its earliest member.
    Pos p = earliest(v);
    const auto& kb = k.source().begin;
    if (kb.line > 0) p = std::min(p, Pos{kb.line, kb.column});
    items.emplace_back(p, std::string(k.str()), &v);
  }
  // Compares positions only, line before column. Members with equal positions, such as two unknown
  // ones, stay in key order because the sort is stable.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::vector<std::pair<std::string, const toml::node*>> out;
  for (auto& [p, k, v] : items) out.emplace_back(std::move(k), v);
  return out;
}

const toml::table* toml_table_at(const toml::table& table, std::string_view key) {
  const auto* node = table.get(key);
  return node ? node->as_table() : nullptr;
}

// Gives trimmed text, or nothing when the key is missing, is not a string or is blank. Numbers and
// booleans are not converted.
std::optional<std::string> toml_text(const toml::table& table, std::string_view key) {
  const auto* node = table.get(key);
  if (!node || !node->is_string()) return std::nullopt;
  auto t = util::trim_unicode_space(node->as_string()->get());
  if (t.empty()) return std::nullopt;
  return t;
}

// Names only, in sorted order, so the result does not depend on how the file arranges them.
std::vector<std::string> toml_keys(const toml::table& table, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* t = toml_table_at(table, key))
    for (const auto& [k, v] : *t) out.emplace_back(k.str());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace mcp

namespace mcp::sources::read {

namespace {

std::optional<std::string> json_text(const ojson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto t = util::trim_unicode_space(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<std::string> json_keys(const ojson& object, std::string_view key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it != object.end() && it->is_object())
    for (const auto& [k, v] : it->items()) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// Fills the fields that are the same for every format. An id that lookup_source does not know is
// no error here: engine, scope and the write flags then keep their defaults.
McpConfigEntry base_entry(std::string_view source, const std::string& name, const fs::path& path,
                          std::string_view format, const std::string& version) {
  McpConfigEntry e;
  auto meta = lookup_source(source);
  e.id = fmt::format("{}:{}", source, name);
  e.name = name;
  e.source = std::string(source);
  e.path = util::path_text(path);
  e.format = std::string(format);
  e.version = version;
  if (meta) {
    e.engine = std::string(meta->engine);
    e.scope = std::string(meta->scope);
    e.writable = meta->writable;
    if (meta->readonly_reason) e.readonly_reason = std::string(*meta->readonly_reason);
    if (meta->readonly_reason_code) e.readonly_reason_code = std::string(*meta->readonly_reason_code);
  }
  return e;
}

// Decides whether a query parameter's value is hidden. The lowercased name must equal a listed
// word or end with one after a separator.
bool sensitive_name(std::string_view name) {
  static constexpr std::string_view kWords[] = {
      "key",         "apikey",        "api_key",    "api-key",     "token",     "access_token",
      "auth",        "authorization", "password",   "passwd",      "secret",    "client_secret",
      "credential",  "credentials",   "signature",  "sig"};
  auto lower = util::to_lower_full(name);
  for (auto w : kWords) {
    if (lower == w) return true;
    // The separator check keeps ordinary words out: session_token matches because "_" stands
    // before "token", but monkey does not, since "n" stands before "key". The strict size
    // comparison guarantees that there is a character before the word to read.
    if (lower.size() > w.size() && lower.ends_with(w)) {
      char before = lower[lower.size() - w.size() - 1];
      if (before == '_' || before == '-' || before == '.') return true;
    }
  }
  return false;
}

}  // namespace

// Compares the current text with the version a caller saw earlier. A missing or empty expectation
// turns the check off; a difference is reported as a conflict.
Status check_version(std::string_view text, const std::optional<std::string>& expected) {
  if (!expected || expected->empty()) return {};
  if (content_version(text) != *expected) return fail(McpError::conflict());
  return {};
}

// Goes by the extension alone, ignoring ASCII case, so settings.JSONC counts too.
bool is_jsonc_path(const fs::path& path) {
  auto ext = path.extension().string();
  return util::ascii_lower(ext) == ".jsonc";
}

Result<ojson> parse_jsonc(std::string_view text, std::string_view path) {
  std::string stripped;
  stripped.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      stripped += c;
      if (c == '\\') {
        // The character after a backslash is copied together with it, so an escaped quote does not
        // end the string. The bound check covers text that stops right after a backslash.
        if (i + 1 < text.size()) stripped += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      stripped += c;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      auto nl = text.find('\n', i + 2);
      if (nl == std::string_view::npos) break;
      // The line break is kept, so a line comment does not change the numbering of the lines after
      // it.
      stripped += '\n';
      i = nl;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      auto end = text.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      // Lands on the closing slash, and the loop's own increment then moves past it.
      i = end + 1;
    } else {
      stripped += c;
    }
  }
  // Checked before the second pass, which can therefore rely on every string being closed.
  if (in_string) return fail(McpError::format(fmt::format("{}: unterminated string in JSONC", path)));

  std::string out;
  out.reserve(stripped.size());
  in_string = false;
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    char c = stripped[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        if (i + 1 < stripped.size()) out += stripped[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ',') {
      // Looks past whitespace for a closing bracket. If one follows, only the comma is dropped;
      // the whitespace is copied by later rounds.
      std::size_t j = i + 1;
      while (j < stripped.size() && (stripped[j] == ' ' || stripped[j] == '\t' || stripped[j] == '\n' ||
                                     stripped[j] == '\r'))
        ++j;
      if (j < stripped.size() && (stripped[j] == ']' || stripped[j] == '}')) continue;
    }
    out += c;
  }
  return parse_json_text(out, path);
}

// A missing key means that nothing is disabled. A value that is not an array is an error, so a
// malformed list is not mistaken for an empty one; items that are not strings are skipped.
Result<std::vector<std::string>> read_toml_disabled_list(const toml::table& document) {
  std::vector<std::string> out;
  const auto* node = document.get("disabled_mcp_servers");
  if (!node) return out;
  const auto* array = node->as_array();
  if (!array) return fail(McpError::format("disabled_mcp_servers 不是数组，未解析该字段"));
  for (const auto& item : *array)
    if (const auto* s = item.as_string()) out.push_back(s->get());
  return out;
}

// Has three outcomes: true, false, and empty for a missing or unrecognised value. Text is trimmed
// and compared without ASCII case, so " TRUE " and "1" both give true, while the number 1 gives
// empty.
std::optional<bool> json_flag(const ojson& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    auto t = util::ascii_lower(util::trim_unicode_space(it->get_ref<const std::string&>()));
    if (t == "true" || t == "1") return true;
    if (t == "false" || t == "0") return false;
  }
  return std::nullopt;
}

std::string mask_url(std::string_view text) {
  auto parsed = util::url::parse(text);
  if (!parsed) {
    // Without a parsed form single parameters cannot be told apart, so everything after the first
    // question mark is replaced.
    auto q = text.find('?');
    if (q == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, q)) + "?***";
  }
  auto& url = *parsed;
  if (!url.username.empty()) url.username = "***";
  if (!url.password.empty()) url.password = "***";
  if (url.query) {
    auto pairs = util::url::form_pairs(*url.query);
    if (!pairs.empty()) {
      for (auto& [name, value] : pairs)
        if (sensitive_name(name)) value = "***";
      // The query is rebuilt from its pairs even when none was masked, so its escaping may differ
      // from the text in the file.
      url.query = util::url::form_serialize(pairs);
    }
  }
  return url.serialize();
}

// A source without a server map key, or a file lacking that map, gives an empty list; only reading
// and parsing can fail.
Result<std::vector<McpConfigEntry>> read_json_source(const McpSourceSpec& spec, const fs::path& path) {
  auto text = TRY(read_config_text(path));
  auto version = content_version(text);
  bool jsonc = is_jsonc_path(path);
  auto root = jsonc ? TRY(parse_jsonc(text, util::path_text(path))) : TRY(parse_json_text(text, util::path_text(path)));
  std::vector<McpConfigEntry> out;
  if (!spec.server_map_key || !root.is_object()) return out;
  auto map = root.find(*spec.server_map_key);
  if (map == root.end() || !map->is_object()) return out;
  for (const auto& [key, value] : map->items()) {
    auto name = util::trim_unicode_space(key);
    if (name.empty() || !value.is_object()) continue;
    auto e = base_entry(spec.id, name, path, "json", version);
    // Has to run before the command is examined, because the list form adds to this count while
    // this line assigns it.
    if (auto args = value.find(spec.args_key); args != value.end() && args->is_array()) e.args_count = args->size();
    if (auto cmd = value.find(spec.command_key); cmd != value.end()) {
      if (cmd->is_string()) {
        e.command = json_text(value, spec.command_key);
      } else if (cmd->is_array() && spec.command_may_be_list && !cmd->empty()) {
        const auto& first = (*cmd)[0];
        if (first.is_string()) {
          auto t = util::trim_unicode_space(first.get_ref<const std::string&>());
          if (!t.empty()) e.command = t;
        }
        // The first element is the program and the rest are arguments. A command of ["npx", "-y",
        // "pkg"] with one item under the args key counts 2 + 1 = 3.
        e.args_count += cmd->size() - 1;
      }
    }
    // The alternative key is used only when the main key is absent. A main key with an unusable
    // value gives no URL and does not fall back. Testing for a missing alternative first also
    // keeps the empty optional from being read.
    auto url = value.contains(spec.url_key) || !spec.alt_url_key ? json_text(value, spec.url_key)
                                                                 : json_text(value, *spec.alt_url_key);
    if (url) e.url = mask_url(*url);
    e.transport = value.contains(spec.transport_key) || !spec.alt_transport_key
                      ? json_text(value, spec.transport_key)
                      : json_text(value, *spec.alt_transport_key);
    e.env_keys = json_keys(value, spec.env_key);
    e.header_keys = json_keys(value, spec.headers_key);
    // A missing or unreadable flag leaves the server enabled in both styles, since an empty
    // optional differs from both false and true. Any other style leaves the entry's default.
    if (spec.toggle_style == 0)
      e.enabled = json_flag(value, "enabled") != std::optional<bool>(false);
    else if (spec.toggle_style == 1)
      e.enabled = json_flag(value, "disabled") != std::optional<bool>(true);
    // Overrides what base_entry took from the source's metadata: the same source may be writable
    // as .json and read-only as .jsonc.
    if (jsonc) {
      e.writable = false;
      e.readonly_reason_code = "jsonc_readonly";
    }
    out.push_back(std::move(e));
  }
  return out;
}

// A server is on only if its own table does not say enabled = false and its name is not in the
// disabled list. A malformed disabled list fails the whole file.
Result<std::vector<McpConfigEntry>> read_toml_source(const McpSourceSpec& spec, const fs::path& path) {
  auto text = TRY(read_config_text(path));
  auto version = content_version(text);
  auto doc = TRY(parse_toml_text(text, util::path_text(path)));
  auto disabled = TRY(read_toml_disabled_list(doc));
  // Names disabled in the user's file also switch off project servers. This is an addition only:
  // if that file is missing, unreadable or malformed, the project's own list is used alone.
  if (spec.id == "grok_project") {
    auto user = pick_existing_file(candidate_paths("grok_user", std::nullopt));
    if (user)
      if (auto t = read_config_text(*user))
        if (auto d = parse_toml_text(*t, util::path_text(*user)))
          if (auto names = read_toml_disabled_list(*d)) disabled.insert(disabled.end(), names->begin(), names->end());
  }
  std::vector<McpConfigEntry> out;
  const auto* servers = toml_table_at(doc, spec.server_map_key.value_or("mcp_servers"));
  if (!servers) return out;
  for (const auto& [key, node] : toml_members_in_order(*servers)) {
    auto name = util::trim_unicode_space(key);
    const auto* table = node->as_table();
    if (name.empty() || !table) continue;
    auto e = base_entry(spec.id, name, path, "toml", version);
    const auto* en = table->get("enabled");
    // Only a boolean false counts; text or a number under this key does not turn the server off.
    bool off = en && en->is_boolean() && !en->as_boolean()->get();
    e.enabled = !off && std::find(disabled.begin(), disabled.end(), name) == disabled.end();
    e.command = toml_text(*table, spec.command_key);
    auto url = table->contains(spec.url_key) || !spec.alt_url_key ? toml_text(*table, spec.url_key)
                                                                  : toml_text(*table, *spec.alt_url_key);
    if (url) e.url = mask_url(*url);
    e.transport = table->contains(spec.transport_key) || !spec.alt_transport_key
                      ? toml_text(*table, spec.transport_key)
                      : toml_text(*table, *spec.alt_transport_key);
    if (const auto* args = table->get(spec.args_key); args && args->is_array()) e.args_count = args->as_array()->size();
    e.env_keys = toml_keys(*table, spec.env_key);
    e.header_keys = toml_keys(*table, spec.headers_key);
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// One server found in the profile. Copies of `config` are handles on the same YAML data and not
// separate documents.
struct DshFound {
  std::string name;
  YAML::Node config;
  bool disabled = false;
};

// Collects the MCP client plugins of a profile, however they are nested within the depth limit,
// and returns them sorted by name with each name once. A syntax error becomes a format error that
// names the file.
Result<std::vector<DshFound>> dsh_servers(const std::string& text, const fs::path& path) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return fail(McpError::format(fmt::format("{}: invalid YAML: {}", util::path_text(path), e.what())));
  }
  std::vector<DshFound> found;
  // An explicit stack replaces recursion. The last item pushed is visited first, so later items of
  // a sequence come before earlier ones.
  std::vector<std::pair<YAML::Node, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    // The root has depth 0, and each map key or sequence step adds 1. In a root sequence, an item
    // is at 1, its insert list at 2, the items of that at 3 and their own insert at 4; items
    // inside that last list are at 5 and are ignored.
    if (depth > 4) continue;
    if (node.IsMap()) {
      // Children are queued before the plugin check, so servers nested under some other plugin's
      // node are found as well.
      for (const char* key : {"insert", "before", "after"})
        if (auto child = node[key]; child) stack.emplace_back(child, depth + 1);
      auto plugin = node["name"];
      if (!plugin || !plugin.IsScalar() || plugin.Scalar() != "@deepseek-ai/dsh-mcp-client") continue;
      // Never assign one YAML::Node to another: yaml-cpp's assignment rebinds
      // the shared node's data, so it would rewrite the document (and every
      // other handle on it) instead of the handle.
      const YAML::Node found_config = node["config"];
      const YAML::Node config = found_config && found_config.IsMap() ? found_config : YAML::Node();
      std::optional<std::string> name;
      // The name is the trimmed serverName, or the node's id as written when that is missing or
      // blank. A node with neither is left out, because nothing could address it later.
      if (config && config["serverName"] && util::yaml_is_text(config["serverName"])) {
        auto t = util::trim_unicode_space(config["serverName"].Scalar());
        if (!t.empty()) name = t;
      }
      if (!name)
        if (auto id = node["id"]; id && util::yaml_is_text(id)) name = id.Scalar();
      if (!name) continue;
      // The first one visited wins. Given the stack order, for two items of the same sequence with
      // one name that is the later item in the file.
      if (std::any_of(found.begin(), found.end(), [&](const DshFound& f) { return f.name == *name; })) continue;
      bool disabled = false;
      // Only a scalar that reads as a boolean is taken; any other value leaves the server enabled.
      if (auto d = node["disabled"]; d && d.IsScalar())
        if (auto v = util::yaml_scalar_value(d); v.is_boolean()) disabled = v.get<bool>();
      found.push_back({*name, config, disabled});
    } else if (node.IsSequence()) {
      for (const auto& child : node) stack.emplace_back(child, depth + 1);
    }
  }
  // Sorted through indices: swapping elements would assign their nodes to
  // each other (see above) and merge the servers' configurations.
  std::vector<std::size_t> order(found.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return found[a].name < found[b].name; });
  std::vector<DshFound> sorted;
  sorted.reserve(found.size());
  for (auto i : order) sorted.push_back(found[i]);
  return sorted;
}

// The YAML counterpart of toml_text: missing, non-text and blank values all give nothing.
std::optional<std::string> yaml_text(const YAML::Node& map, const char* key) {
  if (!map) return std::nullopt;
  auto v = map[key];
  if (!v || !util::yaml_is_text(v)) return std::nullopt;
  auto t = util::trim_unicode_space(v.Scalar());
  if (t.empty()) return std::nullopt;
  return t;
}

// Keys that are sequences or maps have no name to show and are skipped.
std::vector<std::string> yaml_keys(const YAML::Node& map, const char* key) {
  std::vector<std::string> out;
  if (!map) return out;
  auto v = map[key];
  if (v && v.IsMap())
    for (const auto& kv : v)
      if (kv.first.IsScalar()) out.push_back(kv.first.Scalar());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Gives each server's whole configuration as YAML text, unlike the listing, which reduces it to
// counts and key names.
Result<std::vector<DshMcpServer>> dsh_profile_servers(const fs::path& path) {
  auto text = TRY(read_config_text(path));
  auto found = TRY(dsh_servers(text, path));
  std::vector<DshMcpServer> out;
  for (auto& f : found) {
    DshMcpServer s{f.name, std::nullopt, f.disabled};
    if (f.config) {
      // The text is written anew from the parsed node, so comments and layout of the file are not
      // preserved.
      YAML::Emitter em;
      em << f.config;
      s.config_yaml = em.c_str();
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Uses the same walk as dsh_server_spec, so a name shown in the listing can be looked up there
// unchanged.
Result<std::vector<McpConfigEntry>> read_dsh_profile_source(const fs::path& path) {
  auto text = TRY(read_config_text(path));
  auto version = content_version(text);
  auto found = TRY(dsh_servers(text, path));
  std::vector<McpConfigEntry> out;
  for (auto& f : found) {
    auto e = base_entry("dsh_profile", f.name, path, "yaml", version);
    e.enabled = !f.disabled;
    e.transport = yaml_text(f.config, "transport");
    e.command = yaml_text(f.config, "command");
    if (auto url = yaml_text(f.config, "url")) e.url = mask_url(*url);
    if (f.config)
      if (auto args = f.config["args"]; args && args.IsSequence()) e.args_count = args.size();
    e.env_keys = yaml_keys(f.config, "env");
    e.header_keys = yaml_keys(f.config, "headers");
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The server receives only text values: a number or a flag under `args`,
// `env` or `headers` is left out, never passed on in its written form.
std::optional<std::string> json_string(const ojson& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> toml_string(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  return std::nullopt;
}

// Returns names with their values, where json_keys returns names only. A pair whose value is not
// text is dropped whole: {"A": "x", "B": 1} gives just A.
std::vector<std::pair<std::string, std::string>> json_pairs(const ojson& object, std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = object.find(key);
  if (it != object.end() && it->is_object())
    for (const auto& [k, v] : it->items())
      if (auto t = json_string(v)) out.emplace_back(k, std::move(*t));
  return out;
}

// Keeps the order of the file, unlike toml_keys, which sorts.
std::vector<std::pair<std::string, std::string>> toml_pairs(const toml::table& table, std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const auto* sub = toml_table_at(table, key))
    for (const auto& [k, node] : toml_members_in_order(*sub))
      if (auto t = toml_string(*node)) out.emplace_back(k, std::move(*t));
  return out;
}

}  // namespace

// Builds the usable form of one server. A value that is not an object gives an empty spec, for
// which server_transport_kind answers Unknown.
McpServerSpec json_server_spec(const ojson& value, const McpSourceSpec& spec) {
  McpServerSpec s;
  if (!value.is_object()) return s;
  if (auto cmd = value.find(spec.command_key); cmd != value.end()) {
    if (cmd->is_string()) {
      s.command = json_text(value, spec.command_key);
    } else if (cmd->is_array() && spec.command_may_be_list) {
      // The list form: of its text elements the first is the program, as
      // written, and the others its first arguments.
      for (const auto& item : *cmd) {
        auto t = json_string(item);
        if (!t) continue;
        if (!s.command) s.command = std::move(*t);
        else s.args.push_back(std::move(*t));
      }
    }
  }
  // Runs after the command list, so arguments from that list come first: command ["npx", "-y"]
  // with args ["pkg"] gives the program npx and the arguments -y, pkg.
  if (auto args = value.find(spec.args_key); args != value.end() && args->is_array())
    for (const auto& a : *args)
      if (auto t = json_string(a)) s.args.push_back(*t);
  s.env = json_pairs(value, spec.env_key);
  s.headers = json_pairs(value, spec.headers_key);
  s.cwd = json_text(value, spec.cwd_key);
  // Follows the same key choice as the listing, but the URL stays unmasked, since a masked one
  // could not be used to connect.
  s.url = value.contains(spec.url_key) || !spec.alt_url_key ? json_text(value, spec.url_key)
                                                            : json_text(value, *spec.alt_url_key);
  s.transport = value.contains(spec.transport_key) || !spec.alt_transport_key
                    ? json_text(value, spec.transport_key)
                    : json_text(value, *spec.alt_transport_key);
  return s;
}

// The TOML twin of json_server_spec, except that the command has to be a string; a list is not
// accepted here.
McpServerSpec toml_server_spec(const toml::table& table, const McpSourceSpec& spec) {
  McpServerSpec s;
  s.command = toml_text(table, spec.command_key);
  if (const auto* args = table.get(spec.args_key); args && args->is_array())
    for (const auto& a : *args->as_array())
      if (auto t = toml_string(a)) s.args.push_back(*t);
  s.env = toml_pairs(table, spec.env_key);
  s.headers = toml_pairs(table, spec.headers_key);
  s.cwd = toml_text(table, spec.cwd_key);
  s.url = table.contains(spec.url_key) || !spec.alt_url_key ? toml_text(table, spec.url_key)
                                                            : toml_text(table, *spec.alt_url_key);
  s.transport = table.contains(spec.transport_key) || !spec.alt_transport_key
                    ? toml_text(table, spec.transport_key)
                    : toml_text(table, *spec.alt_transport_key);
  return s;
}

// Separates three outcomes: an error if the file cannot be read or parsed, an empty optional if no
// server has this name, and otherwise the spec.
Result<std::optional<McpServerSpec>> dsh_server_spec(const fs::path& path, const std::string& name) {
  auto text = TRY(read_config_text(path));
  auto found = TRY(dsh_servers(text, path));
  for (auto& f : found) {
    // An exact comparison is enough, because dsh_servers has already settled the names and removed
    // duplicates.
    if (f.name != name) continue;
    McpServerSpec s;
    s.transport = yaml_text(f.config, "transport");
    s.command = yaml_text(f.config, "command");
    s.url = yaml_text(f.config, "url");
    s.cwd = yaml_text(f.config, "cwd");
    if (f.config) {
      if (auto args = f.config["args"]; args && args.IsSequence())
        for (const auto& a : args)
          if (util::yaml_is_text(a)) s.args.push_back(a.Scalar());
      // Both maps follow one rule: a pair is kept only if its key is a scalar and its value is
      // text.
      for (const char* key : {"env", "headers"}) {
        auto& out = std::string_view(key) == "env" ? s.env : s.headers;
        if (auto map = f.config[key]; map && map.IsMap())
          for (const auto& kv : map)
            if (kv.first.IsScalar() && util::yaml_is_text(kv.second)) out.emplace_back(kv.first.Scalar(), kv.second.Scalar());
      }
    }
    return std::optional<McpServerSpec>(std::move(s));
  }
  return std::optional<McpServerSpec>{};
}

// Any format other than toml or yaml goes to the JSON reader, which recognises JSONC by the file's
// extension. The YAML reader is tied to one profile layout and takes no key names from the spec.
Result<std::vector<McpConfigEntry>> read_source(const McpSourceSpec& spec, const fs::path& path) {
  if (spec.format == "toml") return read_toml_source(spec, path);
  if (spec.format == "yaml") return read_dsh_profile_source(path);
  return read_json_source(spec, path);
}

}  // namespace mcp::sources::read

namespace mcp::sources {

// Reports one file for each source of the engine, reading none of them. Sources without a
// candidate path are left out.
std::vector<McpSourceInfo> engine_source_infos(std::string_view engine, const std::optional<std::string>& workspace) {
  std::vector<McpSourceInfo> out;
  for (const auto& spec : registered_sources()) {
    if (spec.engine != engine) continue;
    auto candidates = candidate_paths(spec.id, workspace);
    if (candidates.empty()) continue;
    auto file = pick_existing_file(candidates);
    // When no candidate exists, the first one is shown as the expected place, with its exists flag
    // false.
    auto shown = file ? *file : candidates.front();
    out.push_back({std::string(spec.id), util::path_text(shown), is_file(shown)});
  }
  return out;
}

// Appends to `section` and leaves what it already holds, so it can follow read_builtin_sources. A
// source without a file is skipped silently; one that fails adds an error and the loop goes on.
void read_registered_sources(McpConfigSection& section, const std::optional<std::string>& workspace) {
  for (const auto& spec : registered_sources()) {
    auto file = pick_existing_file(candidate_paths(spec.id, workspace));
    if (!file) continue;
    auto entries = read::read_source(spec, *file);
    if (!entries) {
      section.errors.push_back({std::string(spec.id), util::path_text(*file), entries.error().message});
      continue;
    }
    for (auto& e : *entries) section.entries.push_back(std::move(e));
  }
}

}  // namespace mcp::sources

namespace mcp {

// A recognised declaration outranks the other fields: "sse" gives Http even if a command is set.
// The comparison is exact apart from surrounding space.
ServerTransportKind server_transport_kind(const McpServerSpec& spec) {
  if (spec.transport) {
    auto declared = util::trim_unicode_space_view(*spec.transport);
    if (declared == "stdio" || declared == "local") return ServerTransportKind::Stdio;
    if (declared == "http" || declared == "streamable-http" || declared == "sse" || declared == "remote")
      return ServerTransportKind::Http;
  }
  // Reached without a declaration or with an unrecognised one. The command is tested first, so a
  // spec with both command and URL counts as Stdio.
  if (spec.command) return ServerTransportKind::Stdio;
  if (spec.url) return ServerTransportKind::Http;
  return ServerTransportKind::Unknown;
}

}  // namespace mcp
