// settings.json: loading (kept in memory while the file is unchanged), normalising, validating and saving under
// one process-wide write lock, the environment a save leaves for children, and
// the commit sequence of writers that change a few members.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "settings/app_settings.hpp"
#include "util/diag.hpp"
#include "util/result.hpp"

namespace app { struct AppState; }
namespace event_sink { class EmitTarget; }
namespace platform { class Windows; }

namespace settings {

namespace fs = std::filesystem;

// Neighbours the save calls that live in other parts of the application. The
// shell wires them at start-up; until then they do nothing.
struct SaveHooks {
  // Refuses an unusable proxy setting before anything is written.
  std::function<util::Status(bool enabled, const std::optional<std::string>& url)> validate_proxy;
  // Applies the proxy variables for children; answers a warning text.
  std::function<std::optional<std::string>(bool enabled, const std::optional<std::string>& url)> apply_proxy;
  // Starts a history rescan (after codexHome changed through update_app_settings).
  std::function<void(app::AppState&)> trigger_history_scan;
};
void set_save_hooks(SaveHooks hooks);
SaveHooks save_hooks();

// A save answers an optional warning text (values it dropped, proxy trouble).
using SaveOutcome = util::Result<std::optional<std::string>>;

// paths::settings_json_path(). A missing or blank file is the default record.
util::Result<AppSettings> load_app_settings();
// The folder of `settings_path` is taken as the application home (pets folder).
util::Result<AppSettings> load_app_settings(const fs::path& settings_path);

void normalize_app_settings(AppSettings& settings);
void normalize_app_settings(AppSettings& settings, const fs::path& app_home);

// The caller holds settings_write_lock(). The record is changed in place into
// the form that is written.
SaveOutcome save_app_settings(AppSettings& settings);
SaveOutcome save_app_settings(AppSettings& settings, const fs::path& settings_path);
// Takes the lock for the save alone.
SaveOutcome save_app_settings_locked(AppSettings& settings);
SaveOutcome save_app_settings_locked(AppSettings& settings, const fs::path& settings_path);

// Not re-entrant: never take it twice on one thread.
std::unique_lock<std::mutex> settings_write_lock();

void emit_settings_changed(event_sink::EmitTarget& emitter);

// Sets CODEX_HOME for children when codexHome passes its check; otherwise drops
// only a value this store set, so an inherited CODEX_HOME shows again.
void apply_codex_home_env(const AppSettings& settings);
bool codex_home_applied();

// Characters of pairing and relay keys.
inline constexpr std::string_view kPairingKeyAlphabet = "23456789BCDFGHJKLMNPQRSTVWXZ";
// 8 characters from the operating system's random source; aborts if it has none.
std::string generate_pairing_key();
// `length` characters of that alphabet, drawn the same way (relay keys too).
std::string generate_key(std::size_t length);

// The commit sequence: under the write lock, load, `change` (answering false
// leaves everything untouched), save, then announce settings://changed. A
// warning is written as "[<component>] <lead><warning>" while the lock is held,
// when a lead is given, and answered either way.
struct CommitResult {
  bool saved = false;
  std::optional<std::string> warning;
};
util::Result<CommitResult> commit_settings(const fs::path& settings_path,
                                           const std::function<bool(AppSettings&)>& change,
                                           event_sink::EmitTarget* emitter,
                                           std::optional<diag::Lead> warning_lead = std::nullopt);
// Always saves.
SaveOutcome update_settings(const fs::path& settings_path, const std::function<void(AppSettings&)>& change,
                            event_sink::EmitTarget* emitter = nullptr);
SaveOutcome update_settings(const std::function<void(AppSettings&)>& change, event_sink::EmitTarget* emitter = nullptr);

// The whole record the front end sent: saved under the lock, settings://changed
// emitted whatever the outcome, `on_codex_home_changed` called when the stored
// codexHome differs from the one written.
SaveOutcome update_app_settings(const fs::path& settings_path, event_sink::EmitTarget* emitter, AppSettings settings,
                                const std::function<void()>& on_codex_home_changed = {});

// The "main" window's theme; a missing window or a failure is ignored.
void set_window_theme(platform::Windows* windows, bool dark);

}  // namespace settings
