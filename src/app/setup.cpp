#include "app/setup.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "analytics/baidu_tongji.hpp"
#include "bots/migrate.hpp"
#include "bots/store.hpp"
#include "cli_lifecycle/cli_lifecycle.hpp"
#include "config/cli_config.hpp"
#include "computer_use/escape.hpp"
#include "core/event_sink.hpp"
#include "cu_overlay/cu_overlay.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "db/damage.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "dsh_host/manager.hpp"
#include "engine/agents/codex/app_session.hpp"
#include "engine/agents/dsh/session.hpp"
#include "engine/agents/grok/acp_session.hpp"
#include "engine/agents/kimi/acp_session.hpp"
#include "engine/agents/minimax/acp_session.hpp"
#include "engine/agents/opencode/server.hpp"
#include "engine/agents/opencode/session.hpp"
#include "engine/agents/pi_family/omp_session.hpp"
#include "engine/agents/qoder/session.hpp"
#include "engine/adapters.hpp"
#include "engine/agents/claude/channel.hpp"
#include "engine/channel.hpp"
#include "engine/run/adapter.hpp"
#include "engine/run/child.hpp"
#include "engine/run/plan_review.hpp"
#include "engine/run/registry.hpp"
#include "engine/run/resolve.hpp"
#include "git_worktree/create.hpp"
#include "history/agents/install.hpp"
#include "history/scanner.hpp"
#include "relay/relay.hpp"
#include "memory/pending.hpp"
#include "memory/review_channel.hpp"
#include "metrics/metrics.hpp"
#include "orvane/orvane.hpp"
#include "pet_overlay/overlay.hpp"
#include "platform/tls_on_use.hpp"
#include "platform/windows.hpp"
#include "platform/process.hpp"
#include "plugins/processes.hpp"
#include "plugins/storage.hpp"
#include "prompts/legacy_import.hpp"
#include "provider_files/migration.hpp"
#include "settings/atomic_write.hpp"
#include "settings/legacy_groups_import.hpp"
#include "settings/pairing.hpp"
#include "settings/store.hpp"
#include "terminal/terminal.hpp"
#include "plugins/asset_protocol.hpp"
#include "web/web.hpp"
#include "util/diag.hpp"

namespace lib {

platform::WindowSpec main_window_spec(std::string_view titlebar) {
  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = "/index.html";
  spec.title = "Orvane Desk";
  spec.width = 1400;
  spec.height = 900;
  spec.min_width = 900;
  spec.min_height = 600;
  const bool mac = titlebar == "mac";
  spec.decorations = !mac;
  // The shell's shadow for undecorated windows comes with the removed decorations.
  if (mac) spec.shadow = true;
  return spec;
}

void start_pairing_key_rotation(std::weak_ptr<app::AppState> state, std::chrono::nanoseconds interval,
                                std::function<void(app::AppState&)> tick) {
  auto step = std::make_shared<std::function<void()>>();
  *step = [state = std::move(state), interval, tick = std::move(tick), weak_step = std::weak_ptr(step)] {
    auto alive = state.lock();
    if (!alive) return;
    tick(*alive);
    alive.reset();
    // The timer keeps the next step alive; nothing else holds it.
    if (auto next = weak_step.lock()) runtime::spawn_after(interval, [next] { (*next)(); });
  };
  runtime::spawn([step] { (*step)(); });
}

namespace {
// The engine core's resolution and the CLI lifecycle's version query, which the
// DSH host subsystem may not include.
void wire_dsh_host_services() {
  auto& svc = dsh_host::services();
  svc.resolve_program = [](std::string_view program) { return engine::resolve::resolve_program(program); };
  svc.default_path_value = [] { return engine::resolve::default_path_value(); };
  svc.local_version = [](const std::string& program) {
    auto probe = cli_lifecycle::probe_local_version(program);
    return dsh_host::VersionProbe{probe.installed, probe.version};
  };
}

// A deleted bot's notes and pending writes go with it; the bot store may not
// include the memory store, which includes it.
void wire_bot_memory_forgetting() {
  bots::services().forget_memory = [](db::Db& db, const std::string& bot_id) -> util::Status {
    if (auto r = memory::store::forget_bot_memory(db, bot_id); !r) return util::fail(r.error().message);
    return {};
  };
}

// The review's Claude model rule is the engine core's, which the memory
// subsystem may not include.
void wire_memory_review_services() {
  memory::review::services().claude_effective_model = [](const std::optional<std::string>& requested,
                                                         const config::ProviderRecord* provider,
                                                         const platform::env::Environment& env) {
    return engine::claude_effective_model(requested, provider, env);
  };
}

// The private Codex home for the maker service, and the Codex executable it may
// ship, which the engine core's resolution falls back to.
void prepare_codex_home() {
  orvane::StartupPlaces places{orvane::Locations::current(), paths::home_dir(), paths::resource_dir()};
  if (places.profile_dir->empty()) places.profile_dir.reset();
  orvane::prepare_isolated_codex_home(places);
  engine::services().isolated_executable = [](std::string_view engine) {
    return engine == "codex" ? orvane::codex_bin() : std::nullopt;
  };
}
}  // namespace

void dsh_autostart(std::shared_ptr<dsh_host::DshHostState> host, std::filesystem::path settings_path) {
  runtime::spawn_blocking([host = std::move(host), settings_path = std::move(settings_path)] {
    auto loaded = settings::load_app_settings(settings_path);
    auto record = loaded ? std::move(*loaded) : settings::default_app_settings();
    // Only an explicit false keeps the host down: absent (a fresh or
    // unreadable settings file included) counts as on.
    if (!record.dsh_auto_start.value_or(true)) return;
    if (auto started = dsh_host::start_host(*host, record); !started)
      diag::error(diag::Component::dsh, "autostart failed: {}", started.error().c_str());
  });
}

void web_access_autostart(std::shared_ptr<app::AppState> state, std::filesystem::path settings_path) {
  runtime::spawn_blocking([state = std::move(state), settings_path = std::move(settings_path)] {
    auto loaded = settings::load_app_settings(settings_path);
    auto record = loaded ? std::move(*loaded) : settings::default_app_settings();
    if (!record.web_access_auto_start.value_or(false)) return;
    auto started = web::web_access_start(*state);
    if (!started) {
      diag::error(diag::Component::web, "autostart failed: {}", started.error().c_str());
      return;
    }
    // The link without its token: the output may be read by others.
    std::printf("[web] autostart: http://%s:%u\n", started->lan_ip.c_str(), unsigned(started->port));
    std::fflush(stdout);
  });
}

void relay_unattended_autostart(std::shared_ptr<app::AppState> state, std::filesystem::path settings_path) {
  runtime::spawn_blocking([state = std::move(state), settings_path = std::move(settings_path)] {
    auto loaded = settings::load_app_settings(settings_path);
    auto record = loaded ? std::move(*loaded) : settings::default_app_settings();
    auto args = relay::unattended_relay_args(record);
    if (!args) return;
    if (auto started = relay::web_relay_start(*state, args->url, args->key); !started)
      diag::error(diag::Component::relay, "unattended autostart failed: {}", started.error().c_str());
  });
}

namespace {

// Whether a one-time import could write a file that commands read without the
// database (settings.json, the bots, the prompts): one of its sources is there.
// Only then must the commands wait for the imports as a whole; otherwise the
// imports write nothing but app.db, and whatever reads it waits for them there.
bool imports_may_write_files() {
  std::error_code ec;
  auto present = [&ec](const std::filesystem::path& p) { return std::filesystem::exists(std::filesystem::symlink_status(p, ec)); };
  const auto groups = settings::default_legacy_groups_files();
  const auto agents = bots::MigrationPlaces::current();
  const auto prompts = prompts::LegacyPlaces::current();
  for (const auto& source : {groups.legacy_settings_json, groups.legacy_workspaces_json, agents.agents_json,
                             agents.legacy_agent_json, prompts.codex_prompts_dir, prompts.legacy_workspaces_json})
    if (present(source)) return true;
  // The group import also moves the assignments out of the current file
  // (read as the import reads it: capped, and never a FIFO waited on).
  auto text = db::sql::read_file_text(groups.settings_json);
  return text && *text && (*text)->find("workspaceGroupAssignments") != std::string::npos;
}

// What writers killed mid-write left: only in the folders the app writes
// through its atomic writer, and in the agents' own folders only beside the
// files it writes there. Off the way to the first answer; a writer at work
// meanwhile holds its temporary against the sweep.
void sweep_left_temporaries(std::filesystem::path home, bool real_home) {
  runtime::spawn_blocking([home = std::move(home), real_home] {
    namespace fs = std::filesystem;
    std::vector<fs::path> folders = {home, home / "analytics", home / "pi-extensions", home / "prompts"};
    for (const auto& parent : {home / "bots", home / "provider-backups"}) {
      std::error_code ec;
      for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (!it->is_symlink(kind) && it->is_directory(kind)) folders.push_back(it->path());
      }
    }
    std::size_t removed = 0;
    // Writers of this process may already be at work; only what was there
    // before it began can have been left by an interrupted write.
    const auto before = settings::process_started();
    for (const auto& folder : folders) removed += settings::sweep_temporaries(folder, before);
    // Stores whose writers write below their top folder too: the hub's skill
    // copies, the remote sessions' copies, and the plugins' documents (whose
    // writer names its temporaries in a shape of its own).
    auto writers = [](std::string_view name) { return settings::temporary_target(name).has_value(); };
    constexpr int kStoreDepth = 16;
    for (const auto& store : {home / "skills-hub", home / "remote-sessions"})
      removed += settings::sweep_temporaries_below(store, writers, before, kStoreDepth);
    removed += settings::sweep_temporaries_below(home / "plugin-data", plugins::storage::is_document_temporary, before,
                                                 kStoreDepth);
    // Documents kept beside the program or in a folder the user chose: only
    // each plugin's own folder there, and only the documents writer's names.
    if (auto roots = plugins::storage::storage_roots())
      for (const auto& dir : plugins::storage::document_dirs_outside_data(plugins::plugins_state_path(), *roots))
        removed += settings::sweep_temporaries_below(dir, plugins::storage::is_document_temporary, before, kStoreDepth);
    // The Codex home is the agent's too: only what the app writes there.
    removed += settings::sweep_temporaries(home / "codex-home", {"config.toml"}, before);
    if (real_home) {
      const auto where = config::Locations::current();
      for (std::string_view engine : {"claude", "codex", "kimi", "grok", "agy"})
        for (const auto& entry : provider_files::engine_config_paths(where, engine))
          removed += settings::sweep_temporaries(entry.official.parent_path(), {entry.official.filename().string()},
                                                 before);
    }
    if (removed > 0) diag::info(diag::Component::setup, "removed {} temporary file(s) left by interrupted writes",
                                removed);
  });
}

// The one-time imports and the recovery of cut-off decisions, each logged on
// failure and going on. They run while the opening of app.db still holds back
// every other user of it.
void run_db_start_up_work(db::Db& db, bool real_home) {
  if (real_home) {
    if (auto r = db::import_legacy_workspaces(db); !r)
      diag::error(diag::Component::db, "legacy workspace import failed: {}", r.error().c_str());
    if (auto r = settings::import_legacy_workspace_groups(db); !r)
      diag::error(diag::Component::settings, "legacy group import failed: {}", r.error().c_str());
    if (auto r = bots::import_legacy_agents(db); !r)
      diag::error(diag::Component::bots, "legacy agent import failed: {}", r.error().c_str());
    if (auto r = bots::migrate_agents_to_bots(db); !r)
      diag::error(diag::Component::bots, "agent→bot migration failed: {}", r.error().c_str());
    else if (*r > 0)
      diag::info(diag::Component::bots, "migrated {} agent(s) to bots", *r);
    if (auto r = prompts::import_legacy_prompts(db); !r)
      diag::error(diag::Component::prompts, "legacy prompt import failed: {}", r.error().c_str());
  }
  // A decision cut off by the end of the last run (a revision left in
  // "submitting") was never delivered: it can be made again.
  if (auto r = engine::plan_review::recover_submitting(db); !r)
    diag::error(diag::Component::db, "plan review recovery failed: {}", r.error().c_str());
}

// What start-up begins only once app.db is open and its start-up work done:
// started by whichever of the opener and setup comes to it last, and not at
// all when the opening fails.
class AfterOpening {
 public:
  void opened() {
    std::function<void()> run;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      run = std::move(run_);
    }
    if (run) run();
  }
  void then(std::function<void()> run) {
    {
      std::lock_guard lock(mutex_);
      if (!done_) {
        run_ = std::move(run);
        return;
      }
    }
    run();
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::function<void()> run_;
};

}  // namespace

// The opening of app.db and what waits for it, from its beginning to setup.
struct DbStart {
  bool real_home = true;
  std::shared_ptr<db::Db> db;
  bool wait_for_db = false;
  bool unclean_exit = false;
  std::shared_ptr<std::string> open_failure = std::make_shared<std::string>();
  // Who takes a failure the opening's thread reports; set before `ready`.
  std::shared_ptr<std::function<void(const std::string&)>> report =
      std::make_shared<std::function<void(const std::string&)>>();
  // Set once what the opening's outcome goes to is known (finish_db_opening).
  std::promise<void> ready;
  std::shared_ptr<AfterOpening> after_opening = std::make_shared<AfterOpening>();
  // Kept by the work after the opening, which sets it once it has run.
  std::shared_ptr<std::promise<void>> after_done = std::make_shared<std::promise<void>>();
  std::future<void> after_ran = after_done->get_future();
};

util::Result<std::shared_ptr<DbStart>> start_db_connection(const std::filesystem::path& app_home) {
  auto start = std::make_shared<DbStart>();
  start->real_home = app_home.empty();
  const std::filesystem::path home = start->real_home ? paths::app_home_dir() : app_home;
  // A damaged app.db is moved aside (or rebuilt from its log) before the
  // opening, so that the opening finds a database or nothing; left in place
  // only when it could not be moved, and then it stops start-up untouched.
  auto damage = db::set_damaged_aside(home / "app.db");
  if (!damage) return util::fail("failed to open app db: " + damage.error());
  start->unclean_exit = damage->unclean_exit;
  // The opening and the imports run on a thread of their own. Every use of
  // the database waits for both, so nothing sees it half ready.
  start->db = db::Db::open_in_background(
      home / "app.db",
      [real_home = start->real_home](db::Db& opened) { run_db_start_up_work(opened, real_home); },
      [open_failure = start->open_failure, report = start->report](const std::string& e) {
        // A damaged set this start moved aside goes back, so that the next
        // start, which may find the room this one lacked, tells of it.
        db::put_back_set_aside();
        *open_failure = "failed to open app db: " + e;
        if (*report) (*report)(*open_failure);
      },
      // Once the database is ready, so that neither holds back the runtime
      // file, which waits for the database.
      [after_opening = start->after_opening, after_done = start->after_done] {
        struct Done {
          std::promise<void>& done;
          ~Done() { done.set_value(); }
        } done{*after_done};
        after_opening->opened();
      },
      start->ready.get_future().share());
  return start;
}

void finish_db_opening(DbStart& start, std::function<void(const std::string&)> db_failed) {
  // Before the imports: it names the Codex home whose prompts they take.
  if (start.real_home) prepare_codex_home();
  // Setup waits for the opening and the imports itself only when an import
  // may also write a file that is read without the database, or when nobody
  // takes a later failure.
  start.wait_for_db = !db_failed || (start.real_home && imports_may_write_files());
  if (!start.wait_for_db) *start.report = std::move(db_failed);
  start.ready.set_value();
}

util::Result<std::shared_ptr<DbStart>> begin_db_opening(const std::filesystem::path& app_home,
                                                        std::function<void(const std::string&)> db_failed) {
  auto start = TRY(start_db_connection(app_home));
  finish_db_opening(*start, std::move(db_failed));
  return start;
}

void settle_db_opening(DbStart& start) {
  (void)start.db->lock();
  // Only an opening that succeeded goes on to the work after it.
  if (start.open_failure->empty()) start.after_ran.wait();
}

util::Result<std::shared_ptr<app::AppState>> setup(const SetupOptions& options) {
  const bool real_home = options.app_home.empty();
  const std::filesystem::path home = real_home ? paths::app_home_dir() : options.app_home;
  const auto settings_path = home / "settings.json";

  auto begun = options.db_start;
  if (!begun) begun = TRY(begin_db_opening(options.app_home, options.db_failed));
  auto db = begun->db;
  auto after_opening = begun->after_opening;

  // The emitter and the four sinks around the database.
  auto state = app::make_app_state(db, options.desktop);
  state->runs = std::make_shared<engine::Registries>();
  engine::install_engines();
  history::install_agents();
  engine::opencode_session::install();
  engine::dsh_session::install();
  engine::codex_app::install();
  engine::qoder_session::install();
  engine::minimax_acp::install();
  engine::grok_acp::install();
  engine::kimi_acp::install();
  engine::omp_acp::install();
  state->dsh_host = std::make_shared<dsh_host::DshHostState>();
  state->worktree_creations = std::make_shared<git_worktree::CreationTable>();
  wire_dsh_host_services();
  wire_bot_memory_forgetting();
  wire_memory_review_services();
  state->terminals = std::make_shared<terminal::TerminalTable>();
  state->windows = options.windows;
  {
    web::WebAccessOptions web_options;
    web_options.settings_path = settings_path;
    web_options.app_home = home;
    web_options.context = options.context;
    web_options.plugin_assets = [](const web::AssetRequest& request) {
      auto served = plugins::asset_protocol::serve_plugin_asset(request.method, request.asset_path, request.query,
                                                                request.route_base);
      return web::AssetResponse{served.status, std::move(served.headers), std::move(served.body)};
    };
    state->web = web::make_web_access(std::move(web_options));
  }
  state->relay = relay::make_relay_state(relay::RelayOptions{settings_path, {}});
  // The provider-configuration lock is process-wide (config::ConfigStore::instance()).

  if (begun->wait_for_db) {
    (void)db->lock();  // waits for the opening; its failure was recorded before
    if (!begun->open_failure->empty()) return util::fail(*begun->open_failure);
    begun->after_ran.wait();
  }
  engine::sweep_staging_dirs(home);
  // Begun once start-up has answered: its first use of the blocking pool
  // makes a thread there.
  runtime::spawn_after(kAfterOpeningDelay, [home, real_home] { sweep_left_temporaries(home, real_home); });

  start_cursor_overlay(options.windows);
  metrics::SamplerOptions sampler;
  sampler.preference_path = home / "performance-diagnostics.json";
  // Its first sweep reads every process; it waits until start-up has answered,
  // and so can the making of its thread.
  sampler.thread_after = kAfterOpeningDelay;
  sampler.first_delay = kFirstSweepDelay - kAfterOpeningDelay;
  auto sampler_state = metrics::start_sampler(std::move(sampler));
  if (!sampler_state) return util::fail(sampler_state.error());
  state->metrics = *sampler_state;
  state->analytics = baidu_tongji::init_state(home / "analytics" / "baidu-tongji.json");

  start_pairing_key_rotation(state, kPairingKeyRotationInterval, [settings_path](app::AppState& s) {
    (void)settings::rotate_pairing_key(settings_path, s.emitter.get());
  });

  // History: the scan's events go out at once, through the emitter (not a batching sink).
  {
    auto hooks = settings::save_hooks();
    hooks.trigger_history_scan = [](app::AppState& s) { history::scanner::trigger_scan(s.db, s.emitter); };
    settings::set_save_hooks(std::move(hooks));
  }
  // The scan, then the autostarts, in this order, each on the runtime:
  // lib::dsh_autostart, lib::relay_unattended_autostart, lib::web_access_autostart.
  after_opening->then([state, settings_path, db_path = home / "app.db", unclean = begun->unclean_exit] {
    // The file that opened after an exit that was not clean may hold pages
    // half written; the check reads all of it, so it runs off the way.
    if (unclean)
      runtime::spawn_blocking([db_path] { db::check_after_unclean_exit(db_path); });
    history::scanner::trigger_scan(state->db, state->emitter);
    dsh_autostart(state->dsh_host, settings_path);
    relay_unattended_autostart(state, settings_path);
    web_access_autostart(state, settings_path);
    // Asked for by none of the first commands, and on two cores they held
    // back the first answer while the runtime file was read and the channel
    // opened (npm's start above all).
    runtime::spawn_after(kAfterOpeningDelay, [] {
      runtime::spawn_blocking([] {
        // Here, at a fixed point off the way to the first answer, rather than
        // at the first digest or handshake, which could come when no
        // descriptor is left to open the library files with.
        if (auto loaded = platform::tls::load_now(); !loaded)
          diag::error(diag::Component::tls, "{}", loaded.error());
        // npm's prefix is asked for now, so that no turn waits for npm.
        engine::resolve::warm_default_resolver();
      });
    });
  });

  // The settings (defaults when they cannot be read) supply `titlebar`.
  std::string titlebar = "mac";
  if (auto loaded = settings::load_app_settings(settings_path)) titlebar = loaded->titlebar;
  if (!options.windows) return util::fail("failed to create main window: no window registry");
  if (auto created = options.windows->create(main_window_spec(titlebar)); !created)
    return util::fail("failed to create main window: " + created.error());

  // The pet overlay: once the main window exists.
  pet_overlay::start_pet_overlay({options.windows, state->emitter, settings_path});
  return state;
}

void start_cursor_overlay(std::shared_ptr<platform::Windows> windows) {
  // Without the channel the desktop goes on with no overlay, and MCP entries carry no channel variables.
  // Its address goes into MCP entries from the first command on; its threads
  // wait until start-up has answered.
  if (auto started = cu_overlay::start_control_channel(std::move(windows), kAfterOpeningDelay); !started)
    diag::warn(diag::Component::cu_overlay, "init failed (overlay disabled): {}", started.error());
}

void teardown(app::AppState& state) {
  // The end begins by closing the doors: from here on no remote command is
  // served, no relay or web server starts, and pool loops leave off.
  runtime::request_stop();
  if (state.relay) relay::shutdown_relay(state);
  if (state.web) web::shutdown_web_access(state);
  if (state.runs) engine::registry::kill_all_children(*state.runs);
  // Only a host this application started is ended; an adopted one keeps running.
  if (state.dsh_host) dsh_host::take_and_drop_host_child(*state.dsh_host);
  engine::opencode_server::kill_server_on_exit(engine::opencode_server::shared_server());
  plugins::kill_all_plugin_processes();
  if (state.terminals) terminal::close_all_terminals(*state.terminals);
  computer_use::deactivate();
  cu_overlay::destroy_cursor_overlay();
  // Whatever program still runs (a plugin's run, a CLI update, a probe) ends
  // now, so nothing on the pools waits for one while the exit joins them.
  platform::process::end_children_at_exit();
}

void on_window_event(app::AppState* state, platform::Windows& windows, std::string_view label,
                     WindowEvent event) {
  if (event != WindowEvent::Destroyed || label != "main") return;
  // The pet overlay ends with the main window.
  if (windows.get(pet_overlay::kWindowLabel)) (void)windows.destroy(pet_overlay::kWindowLabel);
  if (!state) return;
  teardown(*state);
}

void on_exit(app::AppState* state) {
  if (!state) return;
  db::mark_clean_exit();
  if (state->metrics) metrics::mark_stopped(*state->metrics);
}

namespace {
std::mutex g_restart_mutex;
std::vector<std::function<void()>>& restart_hooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Descriptors the new image must not inherit (sockets, pipes to children).
void close_on_exec_from(int first) {
  if (::syscall(SYS_close_range, unsigned(first), ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = first; fd < 65536; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}
}  // namespace

void on_before_restart(std::function<void()> hook) {
  std::lock_guard lock(g_restart_mutex);
  restart_hooks().push_back(std::move(hook));
}

util::Status restart_app(app::AppState& state) {
  auto args = own_arguments();
  if (args.empty()) return util::fail("restart failed: cannot read the program's arguments");
  if (state.windows) on_window_event(&state, *state.windows, "main", WindowEvent::Destroyed);
  else teardown(state);
  {
    std::lock_guard lock(g_restart_mutex);
    for (auto& hook : restart_hooks()) hook();
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  close_on_exec_from(3);
  ::execv("/proc/self/exe", argv.data());
  return util::fail(std::string("restart failed: ") + std::strerror(errno));
}

}  // namespace lib
