/*
 * Answers the platform commands by choosing first on the plugin name and then on the command name.
 * run_platform_command settles the small plugins itself and hands the window and path commands to
 * functions of their own; they reach the application through PlatformHost and give back either a
 * JSON value or an error. Arguments are read leniently: a string that is missing or of the wrong
 * type counts as empty, and each command decides whether that is an error. The one piece of state
 * kept here is the counter for listener ids.
 */
#include "shell/platform_commands.hpp"

#include <atomic>
#include <thread>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace shell::detail {

using platform::WindowState;

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Atomic, so that calls on different threads draw different ids. fetch_add gives the value before
// the increment, so the first listener gets 1.
std::atomic<std::uint64_t> g_listener_ids{1};

// Non-object arguments, a missing key and a value of another type all come back as an empty
// string, so callers cannot tell them apart from "" and test for empty alone.
std::string str_arg(const dispatch::json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

dispatch::Reply unsupported(const context::Admission& a) {
  return dispatch::error("this shell does not support plugin:" + a.plugin + "|" + a.command);
}

// A monitor as window pages read one: its full rectangle is also its work
// area, since the display reports no panels.
json monitor_json(const platform::Monitor& m) {
  // A geometry field the display did not report reads as 0, and a missing scale as 1, so pages
  // find a number in each place. The nested braces make an object, because each inner pair starts
  // with a string.
  json size{{"width", m.width.value_or(0)}, {"height", m.height.value_or(0)}};
  json position{{"x", m.x.value_or(0)}, {"y", m.y.value_or(0)}};
  json out;
  // An empty name is treated like a missing one: both become null.
  out["name"] = m.name && !m.name->empty() ? json(*m.name) : json(nullptr);
  out["size"] = size;
  out["position"] = position;
  out["workArea"] = json{{"position", position}, {"size", size}};
  out["scaleFactor"] = m.scale_factor.value_or(1.0f);
  return out;
}

// monitor_json copies the values out, so the result does not depend on the list passed in, which
// may be a temporary.
json primary_monitor(const std::vector<platform::Monitor>& monitors) {
  auto* m = platform::primary_of(monitors);
  return m ? monitor_json(*m) : json(nullptr);
}

// {x, y} in physical pixels; null when no monitor holds the point.
json monitor_from_point(const std::vector<platform::Monitor>& monitors, const dispatch::json& args) {
  // Integers and fractions are both taken as double; a numeric string such as "10" counts as
  // missing.
  auto coordinate = [&](const char* key) -> std::optional<double> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    return it != args.end() && it->is_number() ? std::optional(it->get<double>()) : std::nullopt;
  };
  auto x = coordinate("x"), y = coordinate("y");
  // A missing coordinate is not replaced by 0, since that would name a real point and could pick a
  // monitor the page never asked about.
  if (!x || !y) return json(nullptr);
  auto* m = platform::monitor_at(monitors, *x, *y);
  return m ? monitor_json(*m) : json(nullptr);
}

// The monitor holding most of the window's outer rectangle; none when no
// monitor holds any of it.
json current_monitor(const platform::Windows& windows, std::string_view label) {
  // Compares overlap areas. For two 1920x1080 monitors side by side and a 400x600 window at x
  // 1800, y 0, the left one holds 120 x 600 = 72000 pixels and the right one 280 x 600 = 168000,
  // so the right one is answered.
  auto position = windows.outer_position(label);
  auto size = windows.outer_size(label);
  if (!position || !size) return json(nullptr);
  // The edges are 64-bit so that the sums and the area product below have room beyond the 32-bit
  // range.
  const std::int64_t left = position->x, top = position->y;
  const std::int64_t right = left + size->width, bottom = top + size->height;
  std::int64_t best_area = 0;
  json best = nullptr;
  for (auto& m : windows.monitors()) {
    const std::int64_t mx = m.x.value_or(0), my = m.y.value_or(0);
    const std::int64_t w = std::min<std::int64_t>(right, mx + m.width.value_or(0)) - std::max(left, mx);
    const std::int64_t h = std::min<std::int64_t>(bottom, my + m.height.value_or(0)) - std::max(top, my);
    // Both extents must be positive before they are multiplied: a monitor that misses the window
    // on both axes gives, say, -100 and -50, whose product would look like an area of 5000. On
    // equal areas the earlier monitor stays.
    if (w > 0 && h > 0 && w * h > best_area) {
      best_area = w * h;
      best = monitor_json(m);
    }
  }
  return best;
}

dispatch::Reply window_command(PlatformHost& host, const context::Admission& a, const dispatch::json& args,
                               std::string_view caller_label) {
  // A page may ask about another window by label; without one the command applies to the window
  // the page belongs to.
  std::string label = str_arg(args, "label");
  if (label.empty()) label = std::string(caller_label);
  auto& windows = host.windows();
  const auto& c = a.command;
  // Answered before the lookup, so it works even when the label names no window. The commands
  // below it need an existing window, the monitor queries included.
  if (c == "get_all_windows") return json(windows.labels());
  auto st = windows.get(label);
  if (!st) return dispatch::error("window not found");
  // Refers into st, a copy of the record, so the queries below answer from one snapshot; changes
  // have to go through windows.update to reach the real record.
  const auto& s = st->spec;
  if (c == "title") return json(s.title);
  if (c == "inner_size" || c == "outer_size") {
    auto size = c == "inner_size" ? windows.inner_size(label) : windows.outer_size(label);
    if (!size) return dispatch::error(size.error());
    return json{{"width", size->width}, {"height", size->height}};
  }
  // Both names answer the outer position; the record makes no difference between the two here.
  if (c == "inner_position" || c == "outer_position") {
    auto position = windows.outer_position(label);
    if (!position) return dispatch::error(position.error());
    return json{{"x", position->x}, {"y", position->y}};
  }
  if (c == "is_maximized") return json(st->maximized);
  if (c == "is_minimized") return json(st->minimized);
  if (c == "is_fullscreen") return json(st->fullscreen);
  if (c == "is_focused") return json(st->focused);
  if (c == "is_decorated") return json(s.decorations);
  if (c == "is_resizable" || c == "is_maximizable") return json(s.resizable);
  if (c == "is_minimizable" || c == "is_closable" || c == "is_enabled") return json(true);
  if (c == "is_visible") return json(s.visible);
  if (c == "is_always_on_top") return json(s.always_on_top);
  if (c == "theme") return s.theme ? json(*s.theme) : json("light");
  if (c == "scale_factor") return json(1.0);
  if (c == "available_monitors") {
    json list = json::array();
    for (auto& m : windows.monitors()) list.push_back(monitor_json(m));
    return list;
  }
  if (c == "primary_monitor") return primary_monitor(windows.monitors());
  if (c == "current_monitor") return current_monitor(windows, label);
  if (c == "monitor_from_point") return monitor_from_point(windows.monitors(), args);
  if (c == "minimize") {
    windows.update(label, [](WindowState& w) { w.minimized = true; });
    return json(nullptr);
  }
  if (c == "toggle_maximize" || c == "internal_toggle_maximize") {
    // The flip is made on the record passed to the callback and not on the snapshot in st, which
    // may be out of date by then. It also brings a minimized window back.
    windows.update(label, [](WindowState& w) {
      w.maximized = !w.maximized;
      w.minimized = false;
    });
    return json(nullptr);
  }
  if (c == "start_dragging") return json(nullptr);  // there is no native window to move
  if (c == "close" || c == "destroy") {
    auto r = c == "close" ? windows.close(label) : windows.destroy(label);
    if (!r) return dispatch::error(r.error());
    return json(nullptr);
  }
  return unsupported(a);
}

std::optional<fs::path> base_directory(PlatformHost& host, std::string_view name) {
  // Uses the variable only when it holds an absolute path. With XDG_CONFIG_HOME unset, empty or
  // set to "conf", the result is the fallback under the home directory; the emptiness test has to
  // come before the look at the first character.
  auto env_dir = [](const char* var, fs::path fallback) {
    auto v = platform::env::get(var);
    return v && !v->empty() && (*v)[0] == '/' ? fs::path(*v) : fallback;
  };
  const auto& home = host.home();
  const auto& id = host.app_context().config.identifier;
  if (name == "home") return home;
  if (name == "temp") return env_dir("TMPDIR", "/tmp");
  if (name == "config") return env_dir("XDG_CONFIG_HOME", home / ".config");
  if (name == "data" || name == "localData") return env_dir("XDG_DATA_HOME", home / ".local/share");
  if (name == "cache") return env_dir("XDG_CACHE_HOME", home / ".cache");
  // The app directories are the plain ones with the application's identifier appended: for home
  // /home/u and identifier demo, appConfig is /home/u/.config/demo unless the variable moves the
  // base.
  if (name == "appConfig") return env_dir("XDG_CONFIG_HOME", home / ".config") / id;
  if (name == "appData" || name == "appLocalData") return env_dir("XDG_DATA_HOME", home / ".local/share") / id;
  if (name == "appCache") return env_dir("XDG_CACHE_HOME", home / ".cache") / id;
  if (name == "desktop") return home / "Desktop";
  if (name == "document") return home / "Documents";
  if (name == "download") return home / "Downloads";
  if (name == "picture") return home / "Pictures";
  return std::nullopt;
}

dispatch::Reply path_command(PlatformHost& host, const context::Admission& a, const dispatch::json& args) {
  const auto& c = a.command;
  // Items that are not strings are skipped and the rest keep their order; a missing or non-array
  // "paths" gives an empty list.
  auto paths_arg = [&] {
    std::vector<std::string> out;
    if (args.is_object())
      if (auto it = args.find("paths"); it != args.end() && it->is_array())
        for (auto& p : *it)
          if (p.is_string()) out.push_back(p.get<std::string>());
    return out;
  };
  fs::path p = str_arg(args, "path");
  if (c == "basename") {
    auto name = p.filename().string();
    auto ext = str_arg(args, "ext");
    // The suffix is compared as given, with no dot added: "report.txt" with ext ".txt" gives
    // "report", but with "txt" it gives "report.".
    if (!ext.empty() && name.ends_with(ext)) name.resize(name.size() - ext.size());
    return json(name);
  }
  if (c == "dirname") return json(p.parent_path().string());
  if (c == "extname") {
    auto e = p.extension().string();
    // A leading dot alone starts no extension, so ".profile" ends here, while "a.tar.gz" yields
    // ".gz" and is answered as "gz".
    if (e.empty()) return dispatch::error("path has no extension");
    return json(e.substr(1));
  }
  if (c == "is_absolute") return json(p.is_absolute());
  if (c == "normalize") return json(p.lexically_normal().string());
  if (c == "join" || c == "resolve") {
    // "resolve" starts from the process's current directory and "join" from nothing, so a join of
    // relative parts stays relative. An absolute part replaces what came before it: "a", "/b", "c"
    // give "/b/c". Normalising works on the text alone, so ".." is folded without following
    // symbolic links.
    fs::path out = c == "resolve" ? fs::current_path() : fs::path();
    for (auto& s : paths_arg()) out /= s;
    return json(out.lexically_normal().string());
  }
  if (c == "resolve_directory") {
    std::string dir = str_arg(args, "directory");
    auto base = base_directory(host, dir);
    if (!base) return dispatch::error("unknown base directory: " + dir);
    // Appending an empty path would leave a trailing slash on the directory, hence the test.
    if (!p.empty()) *base /= p;
    return json(base->lexically_normal().string());
  }
  return unsupported(a);
}

}  // namespace

// Compares bytes with ASCII ranges, so the locale has no say and the bytes of non-ASCII letters
// are refused. "tab:open" passes; "tab.open" and the empty name do not.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '/' || ch == ':' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// Does nothing, and reports nothing, when neither display variable has a value or xdg-open is not
// found. It does not judge the URL: the caller must have checked it, as the open_url command does.
void open_with_default_handler(const std::string& url) {
  auto display = platform::env::get("DISPLAY");
  auto wayland = platform::env::get("WAYLAND_DISPLAY");
  if ((!display || display->empty()) && (!wayland || wayland->empty())) return;
  auto program = platform::process::find_program("xdg-open");
  if (!program) return;
  platform::process::SpawnOptions options;
  options.program = *program;
  options.args = {url};
  options.stdout_mode = platform::process::Stdio::Inherit;
  options.stderr_mode = platform::process::Stdio::Inherit;
  // In no kill-on-close group, so what it opens outlives the desktop; the
  // Child let go here is reaped in the background once it ends.
  (void)platform::process::spawn(options);
}

dispatch::Reply run_platform_command(PlatformHost& host, const context::Admission& a, const dispatch::json& args,
                                     std::string_view window_label) {
  const auto& p = a.plugin;
  const auto& c = a.command;
  const auto& cfg = host.app_context().config;
  if (p == "app") {
    if (c == "version" || c == "shell_version") return json(cfg.version);
    if (c == "name") return json(cfg.product_name);
    if (c == "identifier") return json(cfg.identifier);
    if (c == "bundle_type") return json("deb");
    if (c == "supports_multiple_windows") return json(true);
    if (c == "register_listener" || c == "remove_listener") return json(nullptr);
    return unsupported(a);
  }
  if (p == "event") {
    // Only an id is handed out; no registration is kept here, which is why unlisten has nothing to
    // remove.
    if (c == "listen") return json(g_listener_ids.fetch_add(1));
    if (c == "unlisten") return json(nullptr);
    if (c == "emit" || c == "emit_to") {
      std::string event = str_arg(args, "event");
      if (!valid_event_name(event)) return dispatch::error("invalid event name");
      // The host takes the payload as JSON text, so the value is serialised again: the string hi
      // travels with its quotes, and a missing payload becomes the text null.
      std::string payload = args.is_object() && args.contains("payload") ? args["payload"].dump() : "null";
      if (c == "emit") {
        host.emit(event, payload);
      } else {
        std::string target;
        if (args.is_object() && args.contains("target")) {
          auto& t = args["target"];
          // The target may be given as "main" or as {"label": "main"}; other shapes leave it empty
          // and end in the error below.
          if (t.is_string()) target = t.get<std::string>();
          else if (t.is_object() && t.contains("label") && t["label"].is_string()) target = t["label"].get<std::string>();
        }
        if (target.empty()) return dispatch::error("missing target window label");
        host.emit_to(target, event, payload);
      }
      return json(nullptr);
    }
    return unsupported(a);
  }
  if (p == "window") return window_command(host, a, args, window_label);
  if (p == "path") return path_command(host, a, args);
  if (p == "opener" && c == "open_url") {
    std::string url = str_arg(args, "url");
    // An explicit null in "with" counts as not naming a program. The check needs this flag as well
    // as the URL, and must pass before anything is opened.
    bool names_program = args.is_object() && args.contains("with") && !args["with"].is_null();
    auto ok = context::opener_url_allowed(host.app_context().access_control.table, a.grants, url, names_program);
    if (!ok) return dispatch::error(ok.error());
    open_with_default_handler(url);
    return json(nullptr);
  }
  // Commands not matched here fall through to the end of the function, as they do for the opener,
  // dialog and updater plugins, so the choice between the two closing errors is made in one place.
  if (p == "process") {
    if (c == "exit") {
      // A missing code, or one that is not an integer such as 1.5, exits with status 0.
      int code = args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
      host.exit(code);
      return json(nullptr);
    }
    if (c == "restart") {
      host.restart();
      return json(nullptr);
    }
  }
  if (p == "dialog") {
    // No dialog can be shown without a native window: the user "cancelled".
    if (c == "message") return json(false);
    if (c == "open" || c == "save") return json(nullptr);
  }
  if (p == "updater" && c == "check") return host.update_check();
  // Tells a command the access table lists but this shell does not implement from one that is not
  // listed at all. The key must be spelled exactly as the table spells it, "plugin:name|command".
  if (host.app_context().access_control.table.allowed.contains("plugin:" + p + "|" + c)) return unsupported(a);
  return dispatch::error("Command " + c + " not found");
}

}  // namespace shell::detail
