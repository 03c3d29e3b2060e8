// The DSH host manager: adopts a host that answers at the configured origin or
// starts `dsh web` itself, signs in with the token it prints, and keeps the
// process it started so that it can be stopped again; and the host status the
// front end shows.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatch.hpp"
#include "platform/process.hpp"
#include "util/result.hpp"

namespace settings {
struct AppSettings;
}

namespace dsh_host {

struct VersionProbe {
  bool installed = false;                // the program could be started
  std::optional<std::string> version;    // first non-empty line of its output, trimmed
};

// What the manager takes from the engine core and the CLI lifecycle, which it
// may not include: the setup step wires them. Unwired, a program text is taken
// as it stands, the default search path is empty and nothing counts as installed.
struct Services {
  std::function<std::string(std::string_view program)> resolve_program;
  std::function<std::string()> default_path_value;
  std::function<VersionProbe(const std::string& program)> local_version;
};
Services& services();

// The manager's waits; tests shorten them.
struct Timing {
  std::chrono::milliseconds poll{250};            // between probes of a spawned host
  std::chrono::milliseconds after_free_port{600};  // after a stale listener was ended
  std::chrono::milliseconds exchange_gap{1000};    // between token exchanges of the wait loop
  std::chrono::milliseconds deadline{45000};       // for a spawned host to answer
};

// The host process this application started and that answered. Dropping it
// ends the process tree: the tree kill, then a SIGKILL to the child itself
// (unless it has finished), then the kill group is released.
class ManagedHost {
 public:
  ManagedHost(platform::process::Child child, std::string origin,
              std::shared_ptr<platform::process::KillGroup> group);
  ManagedHost(ManagedHost&&) noexcept = default;
  ManagedHost& operator=(ManagedHost&& other) noexcept;
  ManagedHost(const ManagedHost&) = delete;
  ManagedHost& operator=(const ManagedHost&) = delete;
  ~ManagedHost();

  const std::string& origin() const { return origin_; }
  pid_t pid() const { return child_.pid(); }

 private:
  void end();
  platform::process::Child child_;
  std::string origin_;
  std::shared_ptr<platform::process::KillGroup> group_;
};

struct DshHostState {
  std::mutex slot_mutex;  // held only to swap or read the slot
  std::optional<ManagedHost> slot;
  // Held for the whole of a start. Every caller runs starts off the runtime's
  // workers, so a plain mutex blocks nothing else.
  std::mutex start_lock;
  Timing timing;
};

// The program to start: a valid `dshBin` override resolved, else "dsh" resolved.
std::string dsh_bin(const settings::AppSettings& settings);

// Success means a host answered the readiness probe during the call. The abort
// flag, when given, is read on every pass of the wait loop; an aborted start
// kills its child and leaves the slot alone.
util::Status start_host(DshHostState& state, const settings::AppSettings& settings,
                        const std::atomic<bool>* abort = nullptr);

// Ends the listeners of the TCP port, but only those that are the managed
// child's tree or a `dsh ... web` of this user; any other listener is left
// running and the call fails naming it, before anything is ended.
util::Status free_port(DshHostState& state, std::uint16_t port, const std::string& program);

void take_and_drop_host_child(DshHostState& state);
std::optional<std::string> managed_origin(DshHostState& state);

// The command bodies: `dsh_host_stop` answers {"ok": true}.
dispatch::Reply dsh_host_stop(DshHostState& state, const settings::AppSettings& settings);

// ------------------------------------------------------------------ status

using json = dispatch::json;

struct DshHostStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::string host;
  std::uint16_t port = 0;
  std::string origin;
  bool auto_start = false;
  bool running = false;
  std::optional<std::string> ownership;
  std::optional<json> describe;
  std::optional<std::string> web_url;
  std::optional<std::string> error;
};
json to_json(const DshHostStatus& status);

json summarize_describe(const json& value);
// Never fails: every failure becomes a field value.
DshHostStatus host_status(DshHostState& state, const settings::AppSettings& settings);

}  // namespace dsh_host
