// Child processes without a shell: argument vector, explicit environment,
// working folder, a pipe or /dev/null per standard stream. Every child leads a
// new process group; a KillGroup stands in for a kill-on-close job object.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "util/result.hpp"

namespace platform::process {

// Process-wide set-up, called once by start-up before any thread starts a child
// (spawn also calls it, so it is never missed): ignores SIGPIPE, so a write to a
// pipe whose reader has gone fails with EPIPE instead of ending the process, and
// makes this process a child subreaper, so descendants whose parent died are
// reparented to us and can still be found and killed; and fixes the
// allocator's mmap threshold, so that a large message's buffers go back to the
// system when freed instead of staying in a thread's arena. Idempotent.
void init();

enum class Stdio { Null, Pipe, Inherit };

class KillGroup;

struct SpawnOptions {
  std::filesystem::path program;  // a path; use find_program for bare names
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
  std::optional<env::Environment> env;  // default: env::child_environment()
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  // The child (and so its descendants) dies when the last holder of the group
  // lets go; these options are a holder too while they live. A child spawned
  // into a group also dies when this process does (PR_SET_PDEATHSIG).
  std::shared_ptr<KillGroup> group;
  // Start the child in a session of its own (no controlling terminal), still
  // leading its own process group, so nothing it runs can open our terminal to prompt.
  bool new_session = false;
  // The child side of a pseudo-terminal (platform::pty): it becomes the child's
  // three standard streams and, in a session of its own, its controlling
  // terminal (TIOCSCTTY). Implies new_session; the stream modes are ignored.
  int controlling_terminal = -1;
};

struct ExitStatus {
  std::optional<int> code;    // exit code when the child exited
  std::optional<int> signal;  // signal number when it was killed
  bool success() const { return code && *code == 0; }
};

// A started child. Owns its pipe ends and a pidfd, so signals never reach a
// reused pid. Destroying a Child neither waits nor kills (use a KillGroup); a
// child dropped before it was reaped is reaped in the background once it ends.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  // Pipe ends (-1 when the stream was not a pipe). Callers may take them over
  // with the release_* calls, after which the Child no longer closes them.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  int release_stdin();
  int release_stdout();
  int release_stderr();
  void close_stdin();

  // Blocks until the child ends and reaps it.
  util::Result<ExitStatus> wait();
  // Reaps the child if it has ended; nullopt while it runs.
  util::Result<std::optional<ExitStatus>> try_wait();
  // Waits up to `timeout`; nullopt when it is still running.
  util::Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Sends a signal through the pidfd (never a bare, possibly reused, pid).
  // Safe while another thread waits for the child.
  util::Status signal(int sig);
  // Signals the child's process group while the child is not yet reaped: its
  // pid, and so the group id it leads, cannot have been reused meanwhile.
  util::Status signal_group(int sig);

 private:
  friend util::Result<Child> spawn(const SpawnOptions&);
  friend class KillGroup;
  friend util::Status kill_tree(Child&, std::chrono::milliseconds);
  void close_all();
  util::Result<std::optional<ExitStatus>> reap(bool block);
  pid_t pid_ = -1;
  std::uint64_t start_time_ = 0;  // from /proc/<pid>/stat, tells a reused pid apart
  int pidfd_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

util::Result<Child> spawn(const SpawnOptions& options);

// The application's exit: raises the platform's exit signal, so that no child
// starts any more and run_with_timeout ends the child it waits for, and kills
// every kill-on-close group still held, so that whatever waits on one of
// their children returns. Idempotent.
void end_children_at_exit();

// The kill-on-close group. Children added to it, and everything they start,
// are killed together when the group is destroyed (or kill() is called):
// their process groups, every descendant found through /proc, and descendants
// that left the group and lost their parent, as far as a survey taken about
// once a second saw them before their parent died.
class KillGroup {
 public:
  static util::Result<std::shared_ptr<KillGroup>> create();
  ~KillGroup();
  KillGroup(const KillGroup&) = delete;
  KillGroup& operator=(const KillGroup&) = delete;

  // Registers a started child (its process group and its descendants).
  util::Status add(const Child& child);
  // Kills every member tree now; the group stays usable.
  void kill();

 private:
  KillGroup() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The equivalent of `taskkill /PID <pid> /T /F`: signals the child's group and
// every descendant that left it, polls every 10 ms for up to 3 s, then kills
// whatever is left directly. Safe against pid reuse through the child's pidfd.
// It does not reap the child, so it may run while another thread waits for it.
util::Status kill_tree(Child& child, std::chrono::milliseconds grace = std::chrono::seconds(3));
// The same for a process known only by pid and its start time (from /proc), so a
// pid that was reused meanwhile is left alone.
util::Status kill_tree_pid(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(3));
// The same, only while the pid still has the start time (clock ticks after boot,
// field 22 of its stat line) it had when it was looked up.
util::Status kill_tree_pid(pid_t pid, std::uint64_t start_ticks,
                           std::chrono::milliseconds grace = std::chrono::seconds(3));

// How a child ended, as messages show it: "exit code: 1", "signal: 9", or
// "unknown" when no status is known.
std::string exit_status_text(const std::optional<ExitStatus>& status);

// Signals every process group of the session `sid` (its leader's pid), as the
// hang-up of its terminal does. A group id stays taken while any member lives,
// so a group found in the scan cannot be a stranger's. Answers the groups reached.
std::size_t signal_session(pid_t sid, int sig);

// Searches PATH of `env` (default: the child environment) for an executable
// regular file called `name`. A name with a slash is returned as is if executable.
std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const env::Environment* env = nullptr);

// Runs to completion, capturing standard output and error, with a time limit
// after which the tree is killed. Output beyond `max_output` bytes per stream
// is dropped (still read, so the child never blocks). Once the child has ended,
// output is collected for at most 200 ms more: a descendant left holding the
// pipes does not keep the caller waiting.
struct Output {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
};
util::Result<Output> run_with_timeout(const SpawnOptions& options, std::chrono::milliseconds timeout,
                                      std::size_t max_output = 16 * 1024 * 1024,
                                      std::string stdin_text = {});
// The same, with standard output handed to `on_stdout` as it is read (at most
// `max_output` bytes in all) instead of kept, for outputs too large to hold.
util::Result<Output> run_with_timeout(const SpawnOptions& options, std::chrono::milliseconds timeout,
                                      std::size_t max_output, const std::function<void(std::string_view)>& on_stdout);

}  // namespace platform::process
