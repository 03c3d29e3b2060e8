// What every agent or tool process the engine core starts shares: the
// kill-on-close group, the tree kill, standard input and the standard-error
// tail, waiting for output under a time limit, and staging clean-up.
#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "util/result.hpp"

namespace engine {

namespace fs = std::filesystem;

// Empties the registered engines' staging folders inside `app_home` (start-up).
void sweep_staging_dirs(const fs::path& app_home);
void sweep_staging_dirs();
// Removes one run's staging files and folders; a missing path is silent.
void remove_staging_path(const std::vector<fs::path>& paths);
// Removes a file, a link (never what it points to) or a folder tree whose links
// are unlinked, never descended into.
std::error_code remove_path_nofollow(const fs::path& path);

// Puts a started child (and everything it starts) into a fresh kill-on-close
// group. None, silently, when the child has already exited; none with a message
// when the group cannot be made. The child keeps running either way.
std::shared_ptr<platform::process::KillGroup> attach_kill_on_close_job(platform::process::Child& child);
// A fresh kill-on-close group to start a child inside, so that nothing it
// starts can slip out (attaching after the start would race an agent that
// exits at once). None, with a message, when the group cannot be made.
std::shared_ptr<platform::process::KillGroup> new_kill_on_close_job();

// Waits for a child's whole standard output and error under a time limit,
// reading both at once; on time-out the child's tree is killed.
struct TimedOutput {
  platform::process::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;
};
util::Result<TimedOutput> output_with_time_limit(platform::process::SpawnOptions options,
                                                 std::chrono::milliseconds limit,
                                                 std::size_t max_output = 16 * 1024 * 1024);
// The same with standard output handed on as it is read; `stdout_bytes` stays empty.
util::Result<TimedOutput> output_with_time_limit(platform::process::SpawnOptions options,
                                                 std::chrono::milliseconds limit, std::size_t max_output,
                                                 const std::function<void(std::string_view)>& on_stdout);

namespace registry {
// Ends a child and its whole tree through its pidfd and process group (never a
// bare, possibly reused, pid); returns once it is gone or after 3 s.
void kill_process_tree(platform::process::Child& child);
// The same, then waits at most 250 ms for the child's exit.
void terminate_process_tree(platform::process::Child& child);
}  // namespace registry

}  // namespace engine

namespace engine::reader {

// A child's standard input, shared between the first payload and later input.
// Whoever holds `mutex` may write; fd -1 means the pipe is closed.
struct StdinSlot {
  std::mutex mutex;
  std::condition_variable payload_written;
  bool payload_pending = false;  // the first payload goes before any later input
  int fd = -1;
  StdinSlot() = default;
  explicit StdinSlot(int f) : fd(f) {}
  ~StdinSlot();
  StdinSlot(const StdinSlot&) = delete;
  StdinSlot& operator=(const StdinSlot&) = delete;
  // Locks the slot once the first payload is out.
  std::unique_lock<std::mutex> acquire();
  // Closes the pipe so the agent sees the end of its input.
  void close();
};

// Writes all bytes, retrying short writes.
util::Status write_all(int fd, std::string_view bytes);

// Takes over the child's input pipe. With keep-open the slot is the result and
// the payload (if any) is written with a line feed under the slot's lock;
// without it the payload and a line feed are written and the pipe closed.
std::shared_ptr<StdinSlot> hand_off_stdin(platform::process::Child& child, std::optional<std::string> payload,
                                          bool keep_open);
std::shared_ptr<StdinSlot> hand_off_stdin_fd(int stdin_fd, std::optional<std::string> payload, bool keep_open);

inline constexpr std::size_t kStderrTailBytes = 4096;

struct StderrTail {
  std::mutex mutex;
  std::string bytes;
  bool ended = false;  // the task reached the end of the pipe
  std::condition_variable ended_cv;
  std::string snapshot() {
    std::lock_guard lock(mutex);
    return bytes;
  }
  // Waits up to `limit` for the task to have read everything the agent wrote.
  void wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    ended_cv.wait_for(lock, limit, [this] { return ended; });
  }
};

void append_stderr_tail(StderrTail& tail, std::string_view piece);
// Starts the task that owns `stderr_fd` and keeps the last 4,096 bytes of it.
std::shared_ptr<StderrTail> spawn_stderr_tail(int stderr_fd);

bool valid_utf8(std::string_view bytes);

}  // namespace engine::reader
