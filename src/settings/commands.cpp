/*
 * Connects the settings operations to the dispatcher: reading the record, saving it and setting
 * the window theme. The bindings are made during static initialisation, and a memory reader under
 * the read command's name can answer with text kept from an earlier read. A save passes through an
 * argument reader, is wrapped again as an object and goes to the plain command function, which
 * checks the record and its nesting before the store is asked to write.
 */
#include "settings/commands.hpp"

#include <nlohmann/json.hpp>

#include "core/bind_command.hpp"
#include "core/dispatch_memory.hpp"
#include "core/event_sink.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "platform/windows.hpp"
#include "settings/kept_answer.hpp"
#include "settings/store.hpp"
#include "util/arg_record.hpp"

namespace settings {

namespace sj = util::strict_json;

util::Result<nlohmann::ordered_json> get_app_settings_command(const std::filesystem::path& path) {
  return app_settings_json(path);
}

util::Result<std::optional<std::string>> update_app_settings_command(const std::filesystem::path& path,
                                                                     event_sink::EmitTarget* emitter,
                                                                     const nlohmann::ordered_json& args,
                                                                     const std::function<void()>& on_codex_home_changed) {
  // Indexing a const JSON object by an absent key is undefined in nlohmann::json, so presence is
  // settled before the lookup below.
  if (!args.is_object() || !args.contains("settings")) return util::fail("missing field `settings`");
  auto record = read_app_settings(sj::from_json(args["settings"]));
  if (!record) return util::fail(sj::within(std::move(record).error(), "settings").render());
  // Keys the app does not know are kept as sent, in a file written indented.
  for (const auto& [key, value] : record->extra)
    if (auto deep = sj::kept_depth_error(sj::nesting_depth(value), "settings." + key)) return util::fail(*deep);
  return update_app_settings(path, emitter, std::move(*record), on_codex_home_changed);
}

namespace {

// The page asks for the record whenever it shows settings: while settings.json
// stands still, the answer made last time goes out as it is.
ORVANE_BIND_MEMORY_READER("get_app_settings", [](dispatch::MemoryClock::time_point arrived) {
  // A null pointer means there is no usable text; the bound command of the same name goes through
  // app_settings_json, which makes the answer and keeps it.
  return kept_app_settings_text(paths::settings_json_path(), arrived);
});

struct UpdateSettingsArgs {
  sj::Value settings;  // the whole record, read by the save
};

sj::Read<UpdateSettingsArgs> read_update_settings_args(const sj::Value& v) {
  UpdateSettingsArgs a;
  return util::arg_record::finished(
      util::arg_record::read_record(v, "UpdateSettingsArgs", {util::arg_record::any("settings", a.settings)}),
      std::move(a));
}

// The save with its rescan hook.
dispatch::Reply update_app_settings_reply(const dispatch::Scope& scope, const UpdateSettingsArgs& a) {
  auto& state = scope.state;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  args["settings"] = sj::to_ordered_json(a.settings);
  // The hook is looked up when the callback runs, so one installed after binding still counts, and
  // an empty one is skipped.
  auto r = update_app_settings_command(paths::settings_json_path(), state.emitter.get(), args, [&state] {
    if (auto scan = save_hooks().trigger_history_scan) scan(state);
  });
  if (!r) return dispatch::error(r.error());
  // The first dereference opens the Result, the second the optional warning: a warning goes out as
  // a JSON string, its absence as null.
  return *r ? dispatch::json(**r) : dispatch::json(nullptr);
}

struct WindowThemeArgs {
  bool dark = false;
};

sj::Read<WindowThemeArgs> read_window_theme_args(const sj::Value& v) {
  WindowThemeArgs a;
  return util::arg_record::finished(
      util::arg_record::read_record(v, "WindowThemeArgs", {util::arg_record::flag("dark", a.dark)}), std::move(a));
}

// The initialiser runs for its side effect, the bindings; nothing reads the flag, hence
// maybe_unused.
[[maybe_unused]] const bool settings_commands_bound = [] {
  dispatch::bind_command("get_app_settings", dispatch::read_no_args, [](const dispatch::NoArgs&) {
    return dispatch::json_reply_of(get_app_settings_command(paths::settings_json_path()));
  });
  dispatch::bind_command("update_app_settings", read_update_settings_args, update_app_settings_reply);
  dispatch::bind_command("set_window_theme", read_window_theme_args,
                         [](const dispatch::Scope& s, const WindowThemeArgs& a) -> dispatch::Reply {
                           set_window_theme(s.state.windows.get(), a.dark);
                           return dispatch::json(nullptr);
                         });
  return true;
}();

}  // namespace
}  // namespace settings
