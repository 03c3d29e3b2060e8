// Building the application state when the shell starts, and tearing down what
// the back end started when the main window goes away.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace app { struct AppState; }
namespace context { struct AppContext; }
namespace dsh_host { struct DshHostState; }
namespace event_sink { class EmitTarget; }
namespace platform { class Windows; struct WindowSpec; }

namespace lib {

// The opening of app.db, begun ahead of setup so that it runs beside the rest
// of start-up (the shell's configuration and bridge); setup takes it over.
struct DbStart;
// Prepares what the one-time imports read (the Codex home), sets a damaged
// file aside and begins the opening of `app_home`'s app.db (empty: the real
// home) on a thread of its own. `db_failed` is as in SetupOptions. Fails when
// a damaged file could not be moved aside.
util::Result<std::shared_ptr<DbStart>> begin_db_opening(const std::filesystem::path& app_home,
                                                        std::function<void(const std::string&)> db_failed);
// begin_db_opening in two steps, so that the file is made and connected while
// the rest of the process's preparation runs: the connection begins at once,
// and its failure is reported, its waiters let go and its imports begun only
// once finish_db_opening (which every start must reach) has prepared what
// they read.
util::Result<std::shared_ptr<DbStart>> start_db_connection(const std::filesystem::path& app_home);
void finish_db_opening(DbStart& start, std::function<void(const std::string&)> db_failed);
// Waits until the opening and the work after it have ended, for a start-up
// that stops before setup: the process does not end under them.
void settle_db_opening(DbStart& start);

struct SetupOptions {
  std::shared_ptr<event_sink::EmitTarget> desktop;  // the shell's event target, first of the emitter
  std::shared_ptr<platform::Windows> windows;       // the shell's window registry
  // The application home; empty means paths::app_home_dir(). Only the real home
  // runs the one-time imports from older versions' folders.
  std::filesystem::path app_home;
  // The compiled configuration: its embedded front end is also what web access serves.
  std::shared_ptr<const context::AppContext> context;
  // Given, setup may return before app.db is open (every use of the database
  // waits for the opening); a failure to open then comes here instead, with
  // the fatal text, from the opening's thread. Without it setup waits and returns
  // the failure.
  std::function<void(const std::string&)> db_failed;
  // An opening begun for this home with begin_db_opening (which took the
  // failure's receiver then); none: setup begins it.
  std::shared_ptr<DbStart> db_start;
};

// Runs once on the main thread before any command is dispatched. An error is
// fatal for the process (its text names what failed).
util::Result<std::shared_ptr<app::AppState>> setup(const SetupOptions& options);

// A detached start of the DSH host unless the settings' `dshAutoStart` is
// false (absent, or settings that cannot be read, count as on); a failure goes
// to standard error.
void dsh_autostart(std::shared_ptr<dsh_host::DshHostState> host, std::filesystem::path settings_path);

// A detached start of the web access server when the settings' `webAccessAutoStart`
// is true (the defaults when they cannot be read): the address without its token
// to standard output, a failure to standard error.
void web_access_autostart(std::shared_ptr<app::AppState> state, std::filesystem::path settings_path);

// A detached relay start when the settings ask for an unattended relay with an
// address and a key; a failure goes to standard error.
void relay_unattended_autostart(std::shared_ptr<app::AppState> state, std::filesystem::path settings_path);

// The main window as the settings' `titlebar` asks for it: only the exact text
// "mac" removes the native decorations.
platform::WindowSpec main_window_spec(std::string_view titlebar);

// Starts the cursor overlay's channel; a failure is logged and leaves the desktop without it.
void start_cursor_overlay(std::shared_ptr<platform::Windows> windows);

inline constexpr std::chrono::seconds kPairingKeyRotationInterval{600};
// How long the TLS library's load and the resolver's warm-up wait after
// app.db's opening, so that they come after the first answers rather than
// beside them.
inline constexpr std::chrono::milliseconds kAfterOpeningDelay{100};
// How long the performance sampler's first sweep waits after start-up.
inline constexpr std::chrono::seconds kFirstSweepDelay{1};
// Ticks at once and then every `interval` on the runtime while the state lives.
void start_pairing_key_rotation(std::weak_ptr<app::AppState> state, std::chrono::nanoseconds interval,
                                std::function<void(app::AppState&)> tick);

enum class WindowEvent { CloseRequested, Destroyed, Other };

// Every event of every window. Only the destruction of `main` tears down;
// `state` is null when setup never completed.
void on_window_event(app::AppState* state, platform::Windows& windows, std::string_view label,
                     WindowEvent event);
// The teardown of the back end's children, in order; each step takes its objects
// out of their registry, so a second run finds nothing to do.
void teardown(app::AppState& state);
// The event loop's final exit.
void on_exit(app::AppState* state);

// Runs before the process image is replaced by a restart (the shell removes its
// runtime file here). Register at start-up.
void on_before_restart(std::function<void()> hook);
// Tears down like the end of the main window, then executes the program again
// with the same arguments. Returns only when that failed.
util::Status restart_app(app::AppState& state);

}  // namespace lib
