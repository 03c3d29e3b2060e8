/*
 * Turns the settings record into JSON and back through one table that pairs each key with a reader
 * and a writer. Text is parsed into a value tree, or parsed JSON is converted into one, and the
 * tree is then walked with each recognised key dispatched by its index in that table. Members the
 * table does not know are kept in the record's extra map. Writing walks the same table in order
 * and then appends the extras, so a new setting needs one struct member and one table entry. The
 * tables are function-local statics, built on first use and constant afterwards.
 */
#include "settings/app_settings.hpp"
#include "util/json_member.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace settings {

namespace sj = util::strict_json;
using sj::Read;
using sj::Value;
using OJ = nlohmann::ordered_json;

// These functions feed the member initializers of AppSettings, so each result is also what a read
// leaves in place when the key is missing. Saving writes every table key, so changing a default
// here does not affect a file that already holds the old value.
std::string default_theme() { return "system"; }
std::string default_titlebar() { return "mac"; }
std::string default_language() { return "zh"; }
std::string default_ui_font_weight() { return "standard"; }
std::string default_composer_send_shortcut() { return "enter"; }
// The shortcut defaults return optionals to match their members, where an empty value is a state
// of its own, distinct from a missing key.
std::optional<std::string> default_new_session_shortcut() { return "cmd+n"; }
std::optional<std::string> default_command_palette_shortcut() { return "cmd+k"; }
std::optional<std::string> default_sidebar_search_shortcut() { return "cmd+l"; }
std::optional<std::string> default_chat_search_shortcut() { return "cmd+f"; }
std::optional<std::string> default_close_tab_shortcut() { return "cmd+w"; }
std::optional<std::string> default_toggle_terminal_shortcut() { return "cmd+j"; }
std::optional<std::string> default_toggle_sidebar_shortcut() { return "cmd+b"; }
std::optional<std::string> default_toggle_side_panel_shortcut() { return "cmd+shift+e"; }
std::optional<std::string> default_save_file_shortcut() { return "cmd+s"; }
std::optional<std::string> default_open_settings_shortcut() { return "cmd+,"; }
std::optional<std::string> default_increase_ui_scale_shortcut() { return "cmd+="; }
std::optional<std::string> default_decrease_ui_scale_shortcut() { return "cmd+-"; }
std::optional<std::string> default_reset_ui_scale_shortcut() { return "cmd+0"; }

// Differs from a plain AppSettings in the efforts map alone. Reading a record without
// "defaultEfforts" leaves that map empty, because the reader starts from a plain AppSettings and
// not from this function.
AppSettings default_app_settings() {
  AppSettings s;
  for (auto id : kEngineIds) s.default_efforts.emplace(std::string(id), "high");
  return s;
}

// An absent key and a key holding something other than a string both give nullopt, so callers
// cannot tell the two apart.
std::optional<std::string> extra_string(const AppSettings& settings, std::string_view key) {
  auto it = settings.extra.find(std::string(key));
  if (it == settings.extra.end() || !it->second.is_string()) return std::nullopt;
  return it->second.text;
}

// Each hyphen is dropped and the next character raised if it is a lowercase ASCII letter. For
// "qoder-cn" the hyphen sets the flag, 'c' becomes 'C' and clears it, 'n' passes unchanged, and
// the suffix gives "qoderCnBin". An id without hyphens, such as "pi", becomes "piBin".
std::string engine_bin_key(std::string_view engine_id) {
  std::string out;
  bool upper = false;
  for (char c : engine_id) {
    if (c == '-') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    upper = false;
  }
  return out + "Bin";
}

// ---------------------------------------------------------------------------
// Value kinds

namespace {

// Short names for the value readers, used as the last argument of FIELD. The type inside each Read
// must be assignable to the member it is paired with.
Read<std::string> text(const Value& v) { return sj::read_string(v); }
Read<std::optional<std::string>> opt_text(const Value& v) { return sj::read_optional(v, sj::read_string); }
Read<bool> boolean(const Value& v) { return sj::read_bool(v); }
Read<std::optional<bool>> opt_boolean(const Value& v) { return sj::read_optional(v, sj::read_bool); }
Read<std::uint32_t> u32(const Value& v) { return sj::read_u32(v); }
Read<std::optional<std::uint16_t>> opt_u16(const Value& v) { return sj::read_optional(v, sj::read_u16); }
Read<double> number(const Value& v) { return sj::read_double(v); }
Read<std::vector<std::string>> text_list(const Value& v) { return sj::read_list(v, sj::read_string); }
Read<std::map<std::string, std::string>> text_map(const Value& v) { return sj::read_map(v, sj::read_string); }
Read<std::map<std::string, bool>> bool_map(const Value& v) { return sj::read_map(v, sj::read_bool); }
// Passes text_list as the element reader, so each map value must itself be a list of strings.
Read<std::map<std::string, std::vector<std::string>>> list_map(const Value& v) { return sj::read_map(v, text_list); }

// The position of a name here is the case number in set_group_field and the element position in
// the array form. The required names must stay first, because read_workspace_group checks the
// first two.
const sj::FieldTable& group_fields() {
  static const sj::FieldTable t{"id", "name", "sortOrder", "copiesFolder"};
  return t;
}

// Shared by the array and object forms of a group, so both apply the same type rules to a field.
Read<void> set_group_field(WorkspaceGroup& g, std::size_t index, const Value& v) {
  switch (index) {
    case 0: g.id = TRY(text(v)); break;
    case 1: g.name = TRY(text(v)); break;
    case 2: g.sort_order = TRY(sj::read_optional(v, sj::read_i64)); break;
    case 3: g.copies_folder = TRY(opt_text(v)); break;
  }
  return {};
}

// Accepts an array or an object: [12.5, 40] and {"x": 12.5, "y": 40} both give x = 12.5 and y =
// 40. Both coordinates are required in either form.
Read<PetPosition> pet_position(const Value& v) {
  PetPosition p;
  if (v.is_array()) {
    if (v.items.size() != 2)
      return std::unexpected(sj::error_at(v, fmt::format("invalid length {}, expected struct PetPosition with 2 elements", v.items.size())));
    double* out[] = {&p.x, &p.y};
    for (std::size_t i = 0; i < 2; ++i) {
      auto r = sj::read_double(v.items[i]);
      // An array element has no key of its own, so the coordinate's name is attached to the error
      // here.
      if (!r) return std::unexpected(sj::within(std::move(r).error(), i == 0 ? "x" : "y"));
      *out[i] = *r;
    }
    return p;
  }
  static const sj::FieldTable fields{"x", "y"};
  auto seen = TRY(sj::read_fields(v, fields, "struct PetPosition", [&](std::size_t i, const Value& f) -> Read<void> {
    (i == 0 ? p.x : p.y) = TRY(sj::read_double(f));
    return {};
  }));
  // Without this check a missing coordinate would silently stay at the struct's 0.
  for (std::size_t i = 0; i < 2; ++i)
    if (!seen[i]) return std::unexpected(sj::missing_field(v, fields.name(i)));
  return p;
}

Read<std::vector<WorkspaceGroup>> group_list(const Value& v) { return sj::read_list(v, read_workspace_group); }
Read<std::optional<PetPosition>> opt_pet_position(const Value& v) { return sj::read_optional(v, pet_position); }

// The writers' counterpart to the value readers: the overload is picked by the member's type, so a
// member of a new type needs one here as well as a reader.
OJ to_j(const std::string& s) { return s; }
OJ to_j(bool b) { return b; }
OJ to_j(std::uint32_t n) { return n; }
OJ to_j(std::uint16_t n) { return n; }
OJ to_j(double d) { return d; }
OJ to_j(const PetPosition& p) { return OJ{{"x", p.x}, {"y", p.y}}; }
OJ to_j(const WorkspaceGroup& g) { return workspace_group_to_json(g); }
template <class T>
OJ to_j(const std::optional<T>& o) {
  // An empty optional is written as null instead of being left out. Were the key dropped, a
  // cleared shortcut such as newSessionShortcut would return as "cmd+n" on the next read.
  return o ? to_j(*o) : OJ(nullptr);
}
template <class T>
OJ to_j(const std::vector<T>& list) {
  OJ out = OJ::array();
  for (const auto& e : list) out.push_back(to_j(e));
  return out;
}
// Must stay below the vector overload: for a map of string lists, the inner to_j call finds only
// overloads declared before this template, since argument-dependent lookup searches std and not
// this namespace.
template <class T>
OJ to_j(const std::map<std::string, T>& map) {
  OJ out = OJ::object();
  for (const auto& [k, v] : map) out[k] = to_j(v);
  return out;
}

// Plain function pointers suffice because the lambdas FIELD creates capture nothing.
struct FieldDef {
  std::string_view key;
  Read<void> (*read)(AppSettings&, const Value&);
  OJ (*write)(const AppSettings&);
};

// Builds one table entry from the JSON key, the AppSettings member and the reader to use. The
// writer needs no such argument, as overload resolution on the member picks it.
#define FIELD(key, member, kind)                                          \
  FieldDef {                                                              \
    key,                                                                  \
        [](AppSettings& s, const Value& v) -> Read<void> {                \
          s.member = TRY(kind(v));                                        \
          return {};                                                      \
        },                                                                \
        [](const AppSettings& s) -> OJ { return to_j(s.member); }         \
  }

// Declaration order is the written order.
const std::array<FieldDef, 58>& fields() {
  // The array size must equal the number of entries. Too many fail to compile, but too few leave
  // trailing entries with null function pointers, which serialize_app_settings would call.
  static const std::array<FieldDef, 58> defs{
      FIELD("theme", theme, text),
      FIELD("titlebar", titlebar, text),
      FIELD("workspaceGroups", workspace_groups, group_list),
      FIELD("workspaceAliases", workspace_aliases, text_map),
      FIELD("archivedWorkspaces", archived_workspaces, text_list),
      FIELD("enabledBuiltinAgentIds", enabled_builtin_agent_ids, text_list),
      FIELD("language", language, text),
      FIELD("defaultModels", default_models, text_map),
      FIELD("customModels", custom_models, list_map),
      FIELD("defaultEfforts", default_efforts, text_map),
      FIELD("ompOpenaiServiceTier", omp_openai_service_tier, opt_text),
      FIELD("codexServiceTier", codex_service_tier, opt_text),
      FIELD("codexHome", codex_home, opt_text),
      FIELD("webAuthEnabled", web_auth_enabled, boolean),
      FIELD("webAuthKey", web_auth_key, opt_text),
      FIELD("webRelayUrl", web_relay_url, opt_text),
      FIELD("webRelayKey", web_relay_key, opt_text),
      FIELD("webRelayUnattended", web_relay_unattended, opt_boolean),
      FIELD("webAccessAutoStart", web_access_auto_start, opt_boolean),
      FIELD("webAccessPort", web_access_port, opt_u16),
      FIELD("webAccessToken", web_access_token, opt_text),
      FIELD("sidebarThreadLimit", sidebar_thread_limit, u32),
      FIELD("fontFamily", font_family, text),
      FIELD("fontFile", font_file, text),
      FIELD("uiFontSize", ui_font_size, u32),
      FIELD("contentFontSize", content_font_size, u32),
      FIELD("codeFontSize", code_font_size, u32),
      FIELD("uiFontWeight", ui_font_weight, text),
      FIELD("codeFontFamily", code_font_family, text),
      FIELD("codeFontFile", code_font_file, text),
      FIELD("composerSendShortcut", composer_send_shortcut, text),
      FIELD("newSessionShortcut", new_session_shortcut, opt_text),
      FIELD("interruptShortcut", interrupt_shortcut, opt_text),
      FIELD("commandPaletteShortcut", command_palette_shortcut, opt_text),
      FIELD("sidebarSearchShortcut", sidebar_search_shortcut, opt_text),
      FIELD("chatSearchShortcut", chat_search_shortcut, opt_text),
      FIELD("closeTabShortcut", close_tab_shortcut, opt_text),
      FIELD("toggleTerminalShortcut", toggle_terminal_shortcut, opt_text),
      FIELD("toggleSidebarShortcut", toggle_sidebar_shortcut, opt_text),
      FIELD("toggleSidePanelShortcut", toggle_side_panel_shortcut, opt_text),
      FIELD("saveFileShortcut", save_file_shortcut, opt_text),
      FIELD("openSettingsShortcut", open_settings_shortcut, opt_text),
      FIELD("increaseUiScaleShortcut", increase_ui_scale_shortcut, opt_text),
      FIELD("decreaseUiScaleShortcut", decrease_ui_scale_shortcut, opt_text),
      FIELD("resetUiScaleShortcut", reset_ui_scale_shortcut, opt_text),
      FIELD("thinkingAutoCollapse", thinking_auto_collapse, opt_boolean),
      FIELD("chatWideLayout", chat_wide_layout, opt_boolean),
      FIELD("betaFeatures", beta_features, bool_map),
      FIELD("terminalShellPath", terminal_shell_path, opt_text),
      FIELD("dshHost", dsh_host, opt_text),
      FIELD("dshPort", dsh_port, opt_u16),
      FIELD("dshAutoStart", dsh_auto_start, opt_boolean),
      FIELD("systemProxyEnabled", system_proxy_enabled, boolean),
      FIELD("systemProxyUrl", system_proxy_url, opt_text),
      FIELD("petEnabled", pet_enabled, boolean),
      FIELD("petId", pet_id, text),
      FIELD("petScale", pet_scale, number),
      FIELD("petPosition", pet_position, opt_pet_position),
  };
  return defs;
}

#undef FIELD

// Derived from fields() so that an index reported by read_fields selects the matching entry there.
// The names are views of string literals, so they stay valid for the life of the program.
const sj::FieldTable& record_fields() {
  static const sj::FieldTable table = [] {
    std::vector<std::string_view> names;
    for (const auto& f : fields()) names.push_back(f.key);
    return sj::FieldTable(std::move(names));
  }();
  return table;
}

}  // namespace

// The array form takes 2 to 4 elements in table order: ["g1", "Work"] sets id and name and leaves
// the sort order and folder empty. The object form likewise requires just id and name.
Read<WorkspaceGroup> read_workspace_group(const Value& v) {
  WorkspaceGroup g;
  const auto& table = group_fields();
  if (v.is_array()) {
    if (v.items.size() < 2 || v.items.size() > 4)
      return std::unexpected(sj::error_at(
          v, fmt::format("invalid length {}, expected struct WorkspaceGroup with 2 to 4 elements", v.items.size())));
    for (std::size_t i = 0; i < v.items.size(); ++i)
      if (auto r = set_group_field(g, i, v.items[i]); !r) return std::unexpected(sj::within(std::move(r).error(), table.name(i)));
    return g;
  }
  auto seen = TRY(sj::read_fields(v, table, "struct WorkspaceGroup",
                                  [&](std::size_t i, const Value& f) { return set_group_field(g, i, f); }));
  // Indexes 0 and 1 are id and name; the two optional fields may be absent.
  for (std::size_t i = 0; i < 2; ++i)
    if (!seen[i]) return std::unexpected(sj::missing_field(v, table.name(i)));
  return g;
}

OJ workspace_group_to_json(const WorkspaceGroup& g) {
  OJ out = OJ::object();
  out["id"] = g.id;
  out["name"] = g.name;
  // The sort order is a signed 64-bit integer, which to_j has no overload for. Passing it there
  // would be ambiguous between the bool, unsigned and double versions.
  out["sortOrder"] = util::json_or_null<OJ>(g.sort_order);
  out["copiesFolder"] = to_j(g.copies_folder);
  return out;
}

// Starts from the member initializers and overwrites what the input holds. The result of
// read_fields is not checked for missing keys, so an empty object yields a plain
// default-constructed record.
Read<AppSettings> read_app_settings(const Value& v) {
  AppSettings s;
  const auto& defs = fields();
  TRY(sj::read_fields(
      v, record_fields(), "struct AppSettings", [&](std::size_t i, const Value& f) { return defs[i].read(s, f); },
      [&](const sj::Member& m) -> Read<void> {
        // The member arrives as const, so the repeats are collapsed in a copy that is then moved
        // into the record.
        Value copy = m.value;
        sj::collapse_repeats(copy);
        s.extra[m.key] = std::move(copy);  // a name read twice keeps its first place, its last value
        return {};
      }));
  return s;
}

// Syntax errors are rendered here, while errors of type or shape come from the reader through
// to_result. Both reach the caller as a failed Result.
util::Result<AppSettings> deserialize_app_settings(std::string_view text) {
  auto tree = sj::parse(text);
  if (!tree) return util::fail(tree.error().render());
  return sj::to_result(read_app_settings(*tree));
}

// Goes through the same tree as text does, so both sources obey the same field rules.
util::Result<AppSettings> deserialize_app_settings(const nlohmann::json& value) {
  return sj::to_result(read_app_settings(sj::from_json(value)));
}

OJ serialize_app_settings(const AppSettings& s) {
  OJ out = OJ::object();
  for (const auto& f : fields()) out[std::string(f.key)] = f.write(s);
  // Extras follow in their stored order. A record key wins over an extra of the same name, so code
  // that puts "theme" into extra cannot replace the real member's value.
  for (const auto& [k, v] : s.extra)
    if (!out.contains(k)) out[k] = sj::to_ordered_json(v);
  return out;
}

namespace {
// nlohmann's dump throws on strings that are not valid UTF-8, so the exception is turned into a
// failed Result here.
util::Result<std::string> dump(const AppSettings& s, int indent) {
  try {
    return serialize_app_settings(s).dump(indent);
  } catch (const std::exception& e) {
    return util::fail(e.what());
  }
}
}  // namespace

// An indent of -1 makes nlohmann write everything on one line; 2 below gives line breaks with two
// spaces per level.
util::Result<std::string> serialize_app_settings_compact(const AppSettings& s) { return dump(s, -1); }
util::Result<std::string> serialize_app_settings_pretty(const AppSettings& s) { return dump(s, 2); }

}  // namespace settings
