#include "app/lib.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "app/paths.hpp"
#include "app/proxy.hpp"
#include "app/runtime.hpp"
#include "config/store.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "settings/store.hpp"
#include "util/result.hpp"

namespace lib {
namespace {

constexpr int kFatalStatus = 101;

bool has_switch(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && name == argv[i]) return true;
  return false;
}

// Until the servers are built these stand where computer_use::run_mcp_server_blocking
// and memory::mcp::run_memory_mcp_server will be called.
util::Status run_computer_use_mcp_server() {
  return util::fail("the computer-use MCP server is not available in this build");
}
util::Status run_memory_mcp_server() {
  return util::fail("the memory MCP server is not available in this build");
}

int serve_mcp(util::Status (*server)(), std::string_view prefix) {
  auto r = server();
  if (!r) {
    fmt::print(stderr, "[{}] MCP server exited: {}\n", prefix, r.error());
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

// The shell's window loop stands here until the shell bridge exists: the
// desktop lives until it is asked to quit.
void wait_for_quit(const sigset_t& quit_signals) {
  for (;;) {
    int sig = ::sigwaitinfo(&quit_signals, nullptr);
    if (sig == SIGINT || sig == SIGTERM) return;
  }
}

int run_desktop() {
  // Blocked before any thread exists, so every thread inherits the mask and
  // the quit signals reach only the wait below.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

  // Preparation of the process; none of these steps stops start-up.
  // Call site: engine::images::clear_pasted_images();
  // Call site: computer_use::cleanup_injections();
  config::migrate_legacy_config();
  if (auto loaded = settings::load_app_settings()) {
    if (auto r = settings::apply_proxy_env(loaded->system_proxy_enabled, loaded->system_proxy_url); !r)
      fmt::print(stderr, "[proxy] failed to apply persisted proxy settings: {}\n", r.error());
    settings::apply_codex_home_env(*loaded);
  }

  // Assembly of the desktop shell.
  // Call site: register the URI scheme "pallix-preview" (preview_protocol::protocol_handler).
  // Call site: register the URI scheme "pluginasset" (plugins::asset_protocol::protocol_handler).
  // Call site: desktop plugins in order: opener (link interception on), dialogs, updater,
  //   process, global shortcuts (on "pressed" while computer use is active, emit
  //   "computeruse://escape" with a null payload).
  // Call site: install the setup step, the window-event handler and the command dispatcher.

  auto config = run_on_config_thread([] {
    // Call site: build the generated application configuration and access tables.
  });
  if (!config) {
    if (!config.error().started)
      fmt::print(stderr, "unable to create thread with 8MiB stack: {}\n", config.error().message);
    else
      fmt::print(stderr, "creating the generated configuration panicked: {}\n", config.error().message);
    return kFatalStatus;
  }

  // Call site: build the application from the shell and the configuration; a failure
  //   (setup step included) prints "error while building the application: {}" and exits 101.
  // Call site: run the window event loop with the run-event callback.
  wait_for_quit(quit_signals);
  runtime::shutdown();
  return 0;
}

}  // namespace

std::expected<void, ConfigThreadError> run_on_config_thread(const std::function<void()>& build) {
  std::pair<const std::function<void()>*, ConfigThreadError> ctx{&build, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, config_thread_entry, &ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(ConfigThreadError{false, std::strerror(rc)});
  pthread_join(thread, nullptr);
  if (ctx.second.started) return std::unexpected(std::move(ctx.second));
  return {};
}

int run(int argc, char** argv) {
  platform::env::capture_inherited();
  // SIGPIPE ignored (a peer that goes away must not end the process through a
  // write to its pipe) and this process made the reaper of orphaned descendants.
  platform::process::init();

  if (auto ec = paths::ensure_app_home()) {
    fmt::print(stderr, "failed to create app home: {}\n", ec.message());
    return kFatalStatus;
  }
  if (has_switch(argc, argv, "--computer-use-mcp")) return serve_mcp(run_computer_use_mcp_server, "computer-use");
  if (has_switch(argc, argv, "--memory-mcp")) return serve_mcp(run_memory_mcp_server, "memory");
  return run_desktop();
}

}  // namespace lib
