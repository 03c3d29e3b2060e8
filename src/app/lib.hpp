#pragma once
#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "core/dispatch.hpp"
#include "util/result.hpp"

namespace lib {
// The whole program: start-up, either MCP server mode or the desktop, and exit.
// Answers the process exit status.
int run(int argc, char** argv);
// The shell's entry into the dispatcher (dispatch::invoke).
bool invoke_handler(app::AppState& state, dispatch::Invocation&& invocation, dispatch::Responder&& responder);

// The generated configuration is built on a thread of its own with this stack.
inline constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

struct ConfigThreadError {
  bool started = false;  // false: the thread could not be created at all
  std::string message;   // the system's error, or what the build threw
};
// Runs `build` on a named thread with a kConfigStackBytes stack and waits for it.
util::Expected<void, ConfigThreadError> run_on_config_thread(const std::function<void()>& build);

// The same begun now and waited for later, so that other work runs beside
// it; `build` must outlive the wait. The destructor waits if wait() was not called.
class ConfigThread {
 public:
  explicit ConfigThread(const std::function<void()>& build);
  ~ConfigThread();
  ConfigThread(const ConfigThread&) = delete;
  ConfigThread& operator=(const ConfigThread&) = delete;
  [[nodiscard]] util::Expected<void, ConfigThreadError> wait();

 private:
  std::pair<const std::function<void()>*, ConfigThreadError> ctx_;
  pthread_t thread_{};
  int create_error_ = 0;
  bool joined_ = false;
};
}  // namespace lib
