// What a spawned DSH host prints: read line by line into a log file (launch
// token lines masked) and a short tail for error messages, and watched for the
// launch token, which is traded for the sign-in cookie.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dsh_host {

namespace fs = std::filesystem;

inline constexpr std::size_t kTailBytes = 8192;
inline constexpr std::uint64_t kLogRotateBytes = 4ull * 1024 * 1024;
inline constexpr std::size_t kKeptLogs = 8;
// A line longer than this is handled as cut here, so a host that never prints
// a line feed cannot grow our memory.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
inline constexpr std::string_view kRedactedLine = "=== [redacted] launch token line ===\n";

std::optional<std::string> find_launch_token(std::string_view line);
std::string redact_launch_token(std::string_view line);

struct OutputTail {
  std::mutex mutex;
  std::string text;  // at most kTailBytes, starting at a character boundary
  int open_watchers = 0;  // watch_host_output threads still reading into it
  std::condition_variable drained;
};
// Appends and cuts the beginning back to kTailBytes at a character boundary.
void append_to_tail(OutputTail& tail, std::string_view text);
std::string output_tail_text(OutputTail& tail);
// Waits until every watcher of the tail has read its stream to the end, at most
// `limit`: a child that exited at once has written all it will, but the watchers
// may not have read it yet. True when they have.
bool wait_for_watchers(OutputTail& tail, std::chrono::milliseconds limit);

// The launch-token exchange's pacing; tests shorten the pause.
struct ExchangeTiming {
  int attempts = 6;
  std::chrono::milliseconds pause{400};
};

struct LaunchTokenState {
  explicit LaunchTokenState(std::string origin_, ExchangeTiming timing_ = {})
      : origin(std::move(origin_)), timing(timing_) {}
  const std::string origin;
  std::mutex token_mutex;
  std::optional<std::string> token;
  // Raised while an exchange runs or a line is examined; whoever swaps it
  // first proceeds, anybody else skips.
  std::atomic<bool> exchanging{false};
  const ExchangeTiming timing;
};

struct HostLogSink {
  fs::path path;
  std::mutex mutex;
  int fd = -1;  // -1 without a file (opening or a write failed); guarded by mutex
  std::atomic<std::uint64_t> written{0};
  ~HostLogSink();
};

fs::path rotated_log_path(const fs::path& path);
// A new log "dsh-host-<seconds>.log" in the log folder, after pruning the
// folder to the eight newest; none when the clock is before the epoch. A log
// that cannot be opened gives a sink without a file (and one error line).
std::shared_ptr<HostLogSink> open_log_sink();
std::shared_ptr<HostLogSink> open_log_sink_at(const fs::path& dir, std::uint64_t seconds);
void write_log_line(HostLogSink& sink, std::string_view text);

// Records a token found in the line and exchanges it, unless a check or an
// exchange is already under way (then the line is not examined).
void handle_token_line(std::string_view line, LaunchTokenState& state);
// Trades the recorded token for a cookie and persists both. The caller has
// raised `exchanging`; it is always lowered before returning.
void exchange_launch_token(LaunchTokenState& state);

// Reads one output pipe to its end on the calling thread (and closes it): each
// line into the log and the tail, then the token check. A line that is not
// UTF-8 is skipped and reading goes on, so the host never blocks on its pipe.
void read_host_output(int fd, std::shared_ptr<OutputTail> tail, std::shared_ptr<LaunchTokenState> state,
                      std::shared_ptr<HostLogSink> log);
// The same on a detached thread of its own: it lives as long as the host.
void watch_host_output(int fd, std::shared_ptr<OutputTail> tail, std::shared_ptr<LaunchTokenState> state,
                       std::shared_ptr<HostLogSink> log);

}  // namespace dsh_host
