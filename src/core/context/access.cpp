/*
 * Decides whether a named call from a page may run, and with which grants. build_access_control
 * turns constant word lists into a table keyed by full command name. With that table, admit
 * settles own commands by page kind and a word list, while "plugin:" names need a grant whose
 * origin and labels match the caller. The grants admit keeps carry the scope keys through which
 * opener_url_allowed finds its URL lists, so that test needs the grants of the same call. One glob
 * matcher serves both labels and URLs.
 */
#include "core/context/access.hpp"

#include <array>
#include <utility>

namespace context {

namespace {

// Matches one bracket expression at p[i]; sets `next` past it. False when malformed.
bool match_class(std::string_view p, std::size_t i, char c, std::size_t& next, bool& ok) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  bool matched = false;
  // A ']' in first place is a member, not the end, so "[]a]" matches ']' or 'a'. If the pattern
  // runs out before a closing ']', `ok` becomes false and glob_at reads the '[' as plain text.
  bool first = true;
  while (j < p.size() && (first || p[j] != ']')) {
    first = false;
    char lo = p[j];
    char hi = lo;
    // A '-' makes a range only between two characters: "[a-c]" covers a to c, but in "[a-]" the
    // '-' is an ordinary member.
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      hi = p[j + 2];
      j += 3;
    } else {
      ++j;
    }
    if (lo <= c && c <= hi) matched = true;
  }
  if (j >= p.size()) return ok = false;
  next = j + 1;
  ok = true;
  return matched != negate;
}

// Walks pattern and text in step and recurses only at a star, trying the shortest run first. `pi`
// and `ti` are the positions already matched up to.
bool glob_at(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, bool cross) {
  while (pi < p.size()) {
    char pc = p[pi];
    if (pc == '*') {
      bool dbl = pi + 1 < p.size() && p[pi + 1] == '*';
      std::size_t rest = pi + (dbl ? 2 : 1);
      bool any = cross || dbl;
      // k goes up to t.size() itself, so a star may take nothing, and a star at the end of the
      // pattern can take all the rest.
      for (std::size_t k = ti; k <= t.size(); ++k) {
        if (glob_at(p, rest, t, k, cross)) return true;
        if (k < t.size() && !any && t[k] == '/') return false;
      }
      return false;
    }
    if (ti >= t.size()) return false;
    if (pc == '?') {
      if (!cross && t[ti] == '/') return false;
      ++pi;
      ++ti;
      continue;
    }
    if (pc == '[') {
      std::size_t next = 0;
      bool ok = false;
      bool m = match_class(p, pi, t[ti], next, ok);
      if (ok) {
        if (!m) return false;
        pi = next;
        ++ti;
        continue;
      }
      // a lone '[' stands for itself
    }
    // An escaped character loses its special meaning and is compared as it is. A backslash that
    // ends the pattern stands for itself.
    if (pc == '\\' && pi + 1 < p.size()) pc = p[++pi];
    if (pc != t[ti]) return false;
    ++pi;
    ++ti;
  }
  return ti == t.size();
}

// Each word becomes one key, such as "plugin:path|join". The pieces of a long list are joined by
// the compiler, so a piece that continues must end in a space or two names would fuse into one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kGranted{{
    {"app", "bundle_type identifier name register_listener remove_listener supports_multiple_windows version shell_version"},
    {"dialog", "message open save"},
    {"event", "emit emit_to listen unlisten"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"opener", "open_url"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"process", "exit restart"},
    {"resources", "close"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"updater", "check download download_and_install install"},
    {"webview", "get_all_webviews internal_toggle_devtools set_webview_zoom webview_position webview_size"},
    {"window",
     "activity_name available_monitors close current_monitor cursor_position destroy get_all_windows "
     "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated "
     "is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
     "is_resizable is_visible minimize monitor_from_point outer_position outer_size primary_monitor "
     "scale_factor scene_identifier start_dragging theme title toggle_maximize"},
}};

// admit lets a plugin's own pages call these names with no further test of window or grant, so
// adding a word here opens that command to all such pages.
constexpr std::string_view kPluginCommands =
    "plugin_list plugin_install_from_path plugin_uninstall plugin_set_enabled plugin_quarantine "
    "plugin_read_artwork plugin_read_file plugin_storage_get plugin_storage_set plugin_storage_delete "
    "plugin_document_storage_get_location plugin_document_storage_select_location "
    "plugin_document_storage_read_text plugin_document_storage_write_text_atomic "
    "plugin_document_storage_remove plugin_document_storage_list plugin_asset_grant_directory "
    "plugin_asset_list_directories plugin_asset_revoke_directory plugin_reveal_path plugin_window_state "
    "plugin_window_set_normal_bounds plugin_window_sample_wechat plugin_list_engines "
    "plugin_list_engine_models plugin_model_catalog plugin_fetch_index plugin_fetch_featured "
    "plugin_fetch_market_readme plugin_install_from_marketplace plugin_check_updates plugin_http_request "
    "plugin_add_workspace plugin_exec_run plugin_exec_spawn plugin_exec_kill plugin_agent_start "
    "plugin_agent_interrupt";

template <class F>
void for_each_word(std::string_view words, F&& f) {
  std::size_t i = 0;
  while (i < words.size()) {
    auto j = words.find(' ', i);
    if (j == std::string_view::npos) j = words.size();
    // Skips the empty word that doubled or leading spaces would give.
    if (j > i) f(words.substr(i, j - i));
    i = j + 1;
  }
}

// The origin must fit first; after that one matching webview or window label is enough. A grant
// with both pattern lists empty therefore matches no caller.
bool grant_matches(const CommandGrant& g, const Caller& caller, bool local) {
  if (g.origin_local != local) return false;
  if (!local && !glob_match(g.remote_url_pattern, caller.origin)) return false;
  for (auto& w : g.webview_patterns)
    if (glob_match(w, caller.webview_label, false)) return true;
  for (auto& w : g.window_patterns)
    if (glob_match(w, caller.window_label, false)) return true;
  return false;
}

std::string not_allowed(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, bool star_crosses_slash) {
  return glob_at(pattern, 0, text, 0, star_crosses_slash);
}

AccessControl build_access_control() {
  AccessControl ac;
  auto& t = ac.table;
  for (auto& [plugin, commands] : kGranted) {
    for_each_word(commands, [&](std::string_view cmd) {
      CommandGrant g;
      // No webview patterns are set, so these grants depend on the window label alone, and being
      // local they never match a remote page.
      g.window_patterns = {"main", "pet-overlay"};
      g.origin_local = true;
      std::string id = "plugin:" + std::string(plugin) + "|" + std::string(cmd);
      // The key ties this one grant to the URL lists stored under scopes[1] below; the two numbers
      // must stay equal or every link would be refused.
      if (id == "plugin:opener|open_url") g.scope_key = 1;
      t.allowed[id].push_back(std::move(g));
    });
  }
  ScopeLists opener;
  for (auto url : {"https://*", "mailto:*", "http://127.0.0.1:*", "http://localhost:*"})
    opener.allow.push_back(nlohmann::json{{"url", url}});
  t.scopes[1] = std::move(opener);
  // While this is false, admit refuses own commands from remote pages before it looks at the
  // table.
  t.lists_own_commands = false;
  return ac;
}

bool is_plugin_command(std::string_view name) {
  bool found = false;
  for_each_word(kPluginCommands, [&](std::string_view w) { found = found || w == name; });
  return found;
}

// Every refusal leaves `admitted` false and sets `error`; the order of the tests below decides
// which rule wins.
Admission admit(const AccessTable& table, const Caller& caller, std::string_view name) {
  Admission a;
  if (admits_own_command(caller.kind, name)) {
    a.admitted = true;
    return a;
  }
  a.platform = name.starts_with("plugin:");
  // "plugin:window|close" splits into "window" and "close"; without a '|' the command stays empty.
  // These parts are for the caller's use, as the table is searched by the full name.
  if (a.platform) {
    auto rest = name.substr(7);
    auto bar = rest.find('|');
    a.plugin = std::string(rest.substr(0, bar));
    if (bar != std::string_view::npos) {
      auto cmd = rest.substr(bar + 1);
      a.command = std::string(cmd.substr(0, cmd.find('|')));
    }
  }
  // Only the application's own pages are local here: pages written by agents
  // and plugin code must not reach the platform commands or every own command.
  bool local = caller.kind == PageKind::App;
  if (!a.platform) {
    if (caller.kind == PageKind::App) {
      a.admitted = true;
      return a;
    }
    if (caller.kind == PageKind::PluginAsset && is_plugin_command(name)) {
      a.admitted = true;
      return a;
    }
    if (!table.lists_own_commands || caller.kind != PageKind::Remote) {
      a.error = not_allowed(name);
      return a;
    }
  }
  // These page kinds are turned away before the table is read, so no grant, however wide, can let
  // them reach a platform command.
  if (caller.kind == PageKind::Preview || caller.kind == PageKind::PluginAsset ||
      caller.kind == PageKind::AssetFile) {
    a.error = not_allowed(name);
    return a;
  }
  // The name's presence is enough: a denied command is refused whatever grants `allowed` holds for
  // it.
  if (table.denied.contains(name)) {
    a.error = not_allowed(name);
    return a;
  }
  // All matching grants are copied, not just the first, because each may lead to a different
  // scope.
  if (auto it = table.allowed.find(name); it != table.allowed.end())
    for (auto& g : it->second)
      if (grant_matches(g, caller, local)) a.grants.push_back(g);
  // Covers both a name missing from the table and one whose grants do not fit this caller.
  if (a.grants.empty()) {
    a.error = not_allowed(name);
    return a;
  }
  a.admitted = true;
  return a;
}

// Starts from refusal: some reached allow list must match, and a match in any reached deny list
// ends the test at once, even after an earlier allow.
util::Status opener_url_allowed(const AccessTable& table, const std::vector<CommandGrant>& grants,
                                std::string_view url, bool names_program) {
  auto refuse = [&] { return util::fail("Not allowed to open url " + std::string(url)); };
  if (names_program) return refuse();
  auto test = [&](const std::vector<nlohmann::json>& list) {
    for (auto& entry : list) {
      if (entry.is_object() && entry.contains("program")) continue;
      // find on a JSON value that is not an object gives end(), and the is_string check keeps
      // get_ref from throwing, so an odd entry simply matches nothing.
      auto u = entry.find("url");
      if (u != entry.end() && u->is_string() && glob_match(u->get_ref<const std::string&>(), url))
        return true;
    }
    return false;
  };
  bool allowed = false;
  for (auto& g : grants) {
    if (!g.scope_key) continue;
    auto it = table.scopes.find(*g.scope_key);
    if (it == table.scopes.end()) continue;
    if (test(it->second.deny)) return refuse();
    // Once allowed, further allow lists are skipped, but the loop goes on because a later grant's
    // deny list can still refuse.
    allowed = allowed || test(it->second.allow);
  }
  // These lists apply whatever scope keys the kept grants carry.
  if (auto it = table.plugin_scopes.find("opener"); it != table.plugin_scopes.end()) {
    if (test(it->second.deny)) return refuse();
    allowed = allowed || test(it->second.allow);
  }
  if (!allowed) return refuse();
  return {};
}

}  // namespace context
