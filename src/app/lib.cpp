#include "app/lib.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "analytics/baidu_tongji.hpp"
#include "app/instance_lock.hpp"
#include "app/plugin_asset_scheme.hpp"
#include "app/preview_scheme.hpp"
#include "app/setup.hpp"
#include "computer_use/escape.hpp"
#include "computer_use/injection.hpp"
#include "computer_use/mcp_server.hpp"
#include "core/event_sink.hpp"
#include "platform/global_shortcut.hpp"
#include "config/store.hpp"
#include "core/context/config.hpp"
#include "core/dispatch_memory.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "engine/run/images.hpp"
#include "memory/mcp_server.hpp"
#include "platform/allocator.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/proxy.hpp"
#include "settings/store.hpp"
#include "shell/shell.hpp"
#include "updater/updater.hpp"
#include "util/result.hpp"
#include "util/diag.hpp"

namespace lib {
namespace {

constexpr int kFatalStatus = 101;

bool has_switch(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && name == argv[i]) return true;
  return false;
}

util::Status run_computer_use_mcp_server() { return computer_use::run_mcp_server_blocking(); }
util::Status run_memory_mcp_server() { return memory::mcp::run_memory_mcp_server(); }

int serve_mcp(util::Status (*server)(), diag::Component component) {
  auto r = server();
  if (!r) {
    diag::error(component, "MCP server exited: {}", r.error());
    return 1;
  }
  return 0;
}

void* config_thread_entry(void* arg) {
  auto* ctx = static_cast<std::pair<const std::function<void()>*, ConfigThreadError>*>(arg);
  pthread_setname_np(pthread_self(), "config-builder");
  try {
    (*ctx->first)();
  } catch (const std::exception& e) {
    ctx->second.message = e.what();
    ctx->second.started = true;
  } catch (...) {
    ctx->second.message = "unknown exception";
    ctx->second.started = true;
  }
  return nullptr;
}

// The runtime file is written while app.db may still be opening: the new
// file's sync and the switch to its log would otherwise hold back the first
// answer, and every command that reads the database waits for the opening
// anyway. A failure known before the runtime file is reported where start-up
// stops; one reported after it stops the bridge first, so that no caller
// waiting for the database is answered and the runtime file goes, and then
// ends the main loop with the same text and status. The address printed for
// people waits for the connection: a start that fails prints none.
class DbOpening {
 public:
  // The opening begins before the shell exists; a failure before the shell is
  // attached is only recorded, as one before the runtime file is written.
  void attach(std::weak_ptr<shell::Bridge> shell) {
    std::lock_guard lock(mutex_);
    shell_ = std::move(shell);
  }

  void failed(const std::string& message) {
    std::lock_guard lock(mutex_);
    failure_ = message;
    if (!announced_) return;
    diag::error(diag::Component::app, "error while building the application: {}", message);
    if (auto s = shell_.lock()) {
      s->stop();
      s->quit(kFatalStatus);
    }
  }

  // Writes the runtime file unless the opening has failed already.
  util::Status announce(shell::Bridge& shell) {
    std::lock_guard lock(mutex_);
    if (failure_) return util::fail(*failure_);
    TRY(shell.announce());
    announced_ = true;
    return {};
  }

  // The opening's failure when it has one, `other` otherwise.
  std::string failure_or(std::string other) {
    std::lock_guard lock(mutex_);
    return failure_ ? *failure_ : std::move(other);
  }

  // Once the opening has its connection or its failure.
  void print_address(const shell::Bridge& shell) {
    std::lock_guard lock(mutex_);
    if (failure_ || !announced_) return;
    std::cout << shell.main_url() << std::endl;
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<shell::Bridge> shell_;
  std::optional<std::string> failure_;
  bool announced_ = false;
};

// The shell's generated configuration, begun at start-up (run).
struct ConfigBuild {
  std::shared_ptr<const context::AppContext> ctx;
  const std::function<void()> build = [this] {
    ctx = std::make_shared<const context::AppContext>(context::build_context(context::embedded_frontend()));
  };
};

int run_desktop(std::shared_ptr<DbStart> db_start, ConfigBuild& built_config, ConfigThread& config_thread) {
  // Preparation of the process; none of these steps stops start-up.
  engine::images::clear_pasted_images();
  // Entries a crashed run left in workspaces go before any run can start.
  computer_use::cleanup_injections();
  config::migrate_legacy_config();
  if (auto loaded = settings::load_app_settings()) {
    if (auto r = settings::apply_proxy_env(loaded->system_proxy_enabled, loaded->system_proxy_url); !r)
      diag::error(diag::Component::proxy, "failed to apply persisted proxy settings: {}", r.error());
    settings::apply_codex_home_env(*loaded);
  }

  // The imports after the opening read the environment the settings have set.
  auto opening = std::make_shared<DbOpening>();
  finish_db_opening(*db_start, [opening](const std::string& e) { opening->failed(e); });

  // Assembly of the desktop shell.
  auto config = config_thread.wait();
  auto& ctx = built_config.ctx;
  if (!config) {
    if (!config.error().started)
      diag::error(diag::Component::app, "unable to create thread with 8MiB stack: {}", config.error().message);
    else
      diag::error(diag::Component::app, "creating the generated configuration panicked: {}", config.error().message);
    settle_db_opening(*db_start);
    return kFatalStatus;
  }

  // The runtime file tells browsers and scripts the application is up: it is
  // written once the main window exists and commands are answered.
  auto shell_options = shell::application_options(ctx);
  shell_options.announce_on_start = false;
  const bool print_url = std::exchange(shell_options.print_url, false);
  auto bridge = shell::Bridge::start(std::move(shell_options));
  if (!bridge) {
    diag::error(diag::Component::app, "error while building the application: {}", bridge.error());
    settle_db_opening(*db_start);
    return kFatalStatus;
  }
  auto shell = *bridge;
  updater::set_plugin_settings_source([ctx]() -> nlohmann::json { return ctx->config.plugin_settings ? *ctx->config.plugin_settings : nlohmann::json::object(); });
  // The analytics script is third-party code: it runs in a sandboxed frame of an
  // opaque origin, which holds no token and is admitted to no command.
  baidu_tongji::set_script_evaluator([weak = std::weak_ptr(shell)](const dispatch::Caller& caller,
                                                                  const std::string& script) -> util::Status {
    auto s = weak.lock();
    if (!s) return util::fail("the shell has stopped");
    return s->eval_isolated(caller.window_label.empty() ? "main" : caller.window_label, script);
  });
  register_plugin_asset_scheme(*shell);
  // Every shortcut's events reach this one handler; the state exists once setup has run.
  auto emitter_slot = std::make_shared<std::atomic<std::shared_ptr<event_sink::EventEmitter>>>();
  platform::shortcut::set_handler([emitter_slot](const platform::shortcut::Shortcut&,
                                                 platform::shortcut::KeyState key) {
    if (auto emitter = emitter_slot->load())
      computer_use::on_global_shortcut(*emitter, key == platform::shortcut::KeyState::Pressed);
  });

  std::shared_ptr<app::AppState> state;
  shell->set_command_handler([&state](dispatch::Invocation&& invocation, dispatch::Responder&& responder) {
    // Once the end began no command is taken on.
    if (!state || runtime::stopping()) return false;
    return invoke_handler(*state, std::move(invocation), std::move(responder));
  });
  opening->attach(shell);
  // Once setup began, a start-up that fails ends as a normal exit does: what
  // setup started (children, tasks on the pools waiting for the database) is
  // ended and joined before the process's statics are destroyed under it.
  auto end_started = [&state, &shell] {
    runtime::request_stop();
    if (state) on_window_event(state.get(), *shell, "main", WindowEvent::Destroyed);
    shell->stop();
    runtime::shutdown();
    return kFatalStatus;
  };
  auto built = setup({shell->desktop_target(), shell, {}, ctx, {}, db_start});
  if (!built) {
    diag::error(diag::Component::app, "error while building the application: {}", built.error());
    return end_started();
  }
  state = *built;
  shell->set_memory_answers(&dispatch::answer_from_memory);
  shell->set_answered_in_place(&dispatch::answers_before_return);
  emitter_slot->store(state->emitter);
  // The preview scheme reads the workspaces and granted roots from the database.
  register_preview_scheme(*shell, paths::home_dir(), paths::app_home_dir(), state->db);
  // The runtime file says that start-up got this far. app.db need not be open
  // yet, nor its imports done: every command that reads the database waits
  // for both, and a failed opening still ends the desktop (DbOpening).
  if (auto announced = opening->announce(*shell); !announced) {
    // A full disk fails the runtime file and the opening alike. The opening's
    // failure is the one start-up tells: it names the database and what was
    // put back, and it was told first before the two ran side by side.
    state->db->wait_for_connection();
    diag::error(diag::Component::app, "error while building the application: {}",
                opening->failure_or(announced.error()));
    return end_started();
  }
  if (print_url)
    runtime::spawn_blocking([db = state->db, opening, weak = std::weak_ptr(shell)] {
      db->wait_for_connection();
      if (auto s = weak.lock()) opening->print_address(*s);
    });
  shell->set_restart([&state] {
    if (state) (void)restart_app(*state);
  });
  on_before_restart([weak = std::weak_ptr(shell)] {
    if (auto s = weak.lock()) s->stop();
  });
  shell->set_teardown([&state, shell] { on_window_event(state.get(), *shell, "main", WindowEvent::Destroyed); });

  int status = shell->run();
  runtime::request_stop();
  on_exit(state.get());
  shell->stop();
  runtime::shutdown();
  return status;
}

}  // namespace

ConfigThread::ConfigThread(const std::function<void()>& build) : ctx_{&build, {}} {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kConfigStackBytes);
  if (rc == 0) rc = pthread_create(&thread_, &attr, config_thread_entry, &ctx_);
  pthread_attr_destroy(&attr);
  create_error_ = rc;
  joined_ = rc != 0;
}

ConfigThread::~ConfigThread() {
  if (!joined_) pthread_join(thread_, nullptr);
}

util::Expected<void, ConfigThreadError> ConfigThread::wait() {
  if (create_error_ != 0) return std::unexpected(ConfigThreadError{false, std::strerror(create_error_)});
  if (!joined_) {
    pthread_join(thread_, nullptr);
    joined_ = true;
  }
  if (ctx_.second.started) return std::unexpected(std::move(ctx_.second));
  return {};
}

util::Expected<void, ConfigThreadError> run_on_config_thread(const std::function<void()>& build) {
  return ConfigThread(build).wait();
}

int run(int argc, char** argv) {
  platform::env::capture_inherited();
  // SIGPIPE ignored (a peer that goes away must not end the process through a
  // write to its pipe) and this process made the reaper of orphaned descendants.
  platform::process::init();
  platform::allocator::limit_arenas(runtime::usable_cpus());

  if (auto ec = paths::ensure_app_home()) {
    diag::error(diag::Component::app, "failed to create app home: {}", ec.message());
    return kFatalStatus;
  }
  if (has_switch(argc, argv, "--computer-use-mcp"))
    return serve_mcp(run_computer_use_mcp_server, diag::Component::computer_use);
  if (has_switch(argc, argv, "--memory-mcp")) return serve_mcp(run_memory_mcp_server, diag::Component::memory);
  // The configuration is built on its own thread with a large stack, as the
  // shell's generated context needs. It reads nothing start-up writes, so it
  // is built beside all of it; its failure is still reported where the
  // desktop first needs it, after the preparation.
  ConfigBuild config;
  ConfigThread config_thread(config.build);
  // Made now, so that its starter thread makes the workers while the home is
  // locked and checked: made by the opening of app.db, it held back the
  // opening's own thread on two cores.
  runtime::start();
  // Held until the process ends, and taken before the desktop writes anything
  // into its home: a second desktop there would run a bridge of its own.
  auto home_lock = lock_app_home(paths::app_home_dir());
  if (!home_lock) {
    diag::error(diag::Component::app, "failed to lock app home: {}", home_lock.error());
    return kFatalStatus;
  }
  if (!home_lock->held()) return report_running_desktop(paths::app_home_dir(), home_lock->holder);
  // app.db is made and connected beside everything else start-up does (a new
  // file's syncs took longer than all of the rest up to the runtime file).
  auto db_start = start_db_connection({});
  if (!db_start) {
    diag::error(diag::Component::app, "error while building the application: {}", db_start.error());
    return kFatalStatus;
  }
  return run_desktop(*db_start, config, config_thread);
}

}  // namespace lib

namespace lib {
bool invoke_handler(app::AppState& state, dispatch::Invocation&& invocation, dispatch::Responder&& responder) {
  return dispatch::invoke(state, std::move(invocation), std::move(responder));
}
}  // namespace lib
