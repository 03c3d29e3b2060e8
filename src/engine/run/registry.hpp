// The engine registry: every live run findable by run id and session id, and
// the owner of the tables kept beside the runs (parked replies, kept-alive
// processes, the MCP servers the agents reported).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/run/child.hpp"
#include "engine/run/kept_alive.hpp"
#include "engine/run/mcp_sessions.hpp"
#include "engine/run/parked_replies.hpp"
#include "platform/process.hpp"
#include "util/result.hpp"

namespace engine {

// A run's main task (its output reader or session task). Tasks are cooperative:
// an abort raises the flag and runs the hook the task installed to wake itself
// (closing its pipe, cancelling its socket).
class TaskHandle {
 public:
  explicit TaskHandle(std::function<void()> on_abort = {}) : on_abort_(std::move(on_abort)) {}
  void abort();
  bool aborted() const { return aborted_.load(); }
  void mark_finished() { finished_.store(true); }
  bool finished() const { return finished_.load(); }

 private:
  std::atomic<bool> aborted_{false};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::function<void()> on_abort_;
};

// Set once by the spawner.
class TaskSlot {
 public:
  bool set(std::shared_ptr<TaskHandle> task);
  // Stores the run's task, replacing any handle stored earlier.
  void replace(std::shared_ptr<TaskHandle> task);
  std::shared_ptr<TaskHandle> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TaskHandle> task_;
};

struct ChildSlot {
  std::mutex mutex;  // held by whoever waits for the child's exit
  std::optional<platform::process::Child> child;
};

// A process identity that survives the child's slot being busy: a duplicate of
// its pidfd, so a stop can tell a live child from a reused pid.
class ProcessRef {
 public:
  explicit ProcessRef(int pidfd) : pidfd_(pidfd) {}
  ~ProcessRef();
  ProcessRef(const ProcessRef&) = delete;
  ProcessRef& operator=(const ProcessRef&) = delete;
  int pidfd() const { return pidfd_; }
  bool exited() const;
  // SIGKILL through the pidfd: reaches exactly this process, never a reused pid.
  void kill() const;
  // Waits up to the deadline for the process to end.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  int pidfd_ = -1;
};

struct PendingMap {
  std::mutex mutex;
  std::map<std::string, nlohmann::ordered_json> entries;  // contexts keep their key order
};

struct RunHandles {
  std::string run_id;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TaskSlot> task = std::make_shared<TaskSlot>();
  std::shared_ptr<PendingMap> pending_questions = std::make_shared<PendingMap>();
  std::shared_ptr<PendingMap> pending_plan_reviews = std::make_shared<PendingMap>();
  std::shared_ptr<ChildSlot> child;                 // absent for session runs
  std::shared_ptr<reader::StdinSlot> stdin_slot;    // absent when the run takes no input
  std::shared_ptr<platform::process::KillGroup> group;  // the child's kill-on-close group
  std::shared_ptr<ProcessRef> process;              // the child's pidfd duplicate
  std::uint32_t pid = 0;

  static RunHandles placeholder(std::string run_id);
  // A per-turn process run: takes over the child.
  static RunHandles for_child(std::string run_id, platform::process::Child child,
                              std::shared_ptr<platform::process::KillGroup> group,
                              std::shared_ptr<reader::StdinSlot> stdin_slot);
  bool is_placeholder() const { return !child && pid == 0; }
};

struct Registries {
  Registries() = default;
  ~Registries();  // teardown: every remaining run's tree is killed
  Registries(const Registries&) = delete;
  Registries& operator=(const Registries&) = delete;

  std::mutex runs_mutex;
  std::map<std::string, RunHandles> runs;

  ParkedReplies replies;
  KeptAliveSessions kept_alive;
  McpRuntimeTable mcp_runtime;

  // How long a stopped run's task may take to end on its own.
  std::chrono::nanoseconds abort_delay = std::chrono::seconds(10);
};

}  // namespace engine

namespace engine::registry {

std::optional<RunHandles> get_live_session(Registries& reg, const std::string& key);
void insert_live_session(Registries& reg, const std::string& key, RunHandles record);
bool insert_live_session_if_absent(Registries& reg, const std::string& key, RunHandles record);
void remove_placeholder(Registries& reg, const std::string& key);
void remove_live_session_if_current(Registries& reg, const std::string& key, std::uint32_t pid);
void remove_run_entry_if_current(Registries& reg, const std::string& run_id, std::uint32_t pid);
// Where a per-turn run's entries go once its turn has ended while its process
// is still ending: the run id and the session are free for the next run at
// once, and the process stays its teardown's (and is killed with every other at
// shutdown).
std::string ending_key(const std::string& key, std::uint32_t pid);
// Moves every entry that carries this run id and pid to its ending key.
void retire_run(Registries& reg, const std::string& run_id, std::uint32_t pid);
// Every entry that carries this run id and synthetic id, whatever its key.
inline void remove_run_sessions(Registries& reg, const std::string& run_id, std::uint32_t pid) {
  remove_run_entry_if_current(reg, run_id, pid);
}
std::vector<std::string> take_pending_requests(Registries& reg, const std::string& key);
void rebind_session_handle(Registries& reg, const std::string& key, std::shared_ptr<reader::StdinSlot> handle);

util::Status write_session_stdin(Registries& reg, const std::string& key, std::string_view line);
void close_session_stdin(const std::shared_ptr<reader::StdinSlot>& slot);
void write_stdin_line_task(std::shared_ptr<Registries> reg, std::string key, std::string line);

// Stops every run under the key (a run id or a session id). True when one was found.
bool stop_run(const std::shared_ptr<Registries>& reg, const std::string& key);
// Stops every process registered under the run id (never a session id). True
// when one was found.
bool interrupt_run(const std::shared_ptr<Registries>& reg, const std::string& run_id);
// Exit hook: every run is signalled first, then all are awaited together.
void kill_all_children(Registries& reg);
void shutdown_kill_all(Registries& reg);

}  // namespace engine::registry

namespace engine {
// The body of `interrupt_session`.
util::Status interrupt_session(const std::shared_ptr<Registries>& reg, const std::string& id);
}  // namespace engine
