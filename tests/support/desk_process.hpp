// The real orvane-desk started as a child with a private HOME, the way the front
// end meets it: through the runtime file and the bridge's command channel.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct BridgeInfo {
  std::uint16_t port = 0;
  std::string token;
  long pid = 0;
};

// The resident memory of a running process (VmRSS), in bytes; 0 when unknown.
std::uint64_t resident_bytes(pid_t pid);

class DeskProcess {
 public:
  // Starts the executable with HOME (and the XDG folders) under `home`;
  // through `launcher` when given (a program that executes its arguments, such
  // as prlimit, keeping the process id); `program` in place of the built
  // orvane-desk when given (a copy of it laid elsewhere).
  explicit DeskProcess(const std::filesystem::path& home, std::map<std::string, std::string> extra_env = {},
                       std::vector<std::string> launcher = {}, const std::filesystem::path& program = {});
  ~DeskProcess();
  DeskProcess(const DeskProcess&) = delete;
  DeskProcess& operator=(const DeskProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::filesystem::path app_home() const { return home_ / ".orvane-desk"; }
  // Waits for a runtime file naming this process whose token differs from `not_token`.
  std::optional<BridgeInfo> wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(20),
                                       const std::string& not_token = {});
  // Sends a signal and waits for the exit status (-1 when it did not end in time).
  int stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string stderr_text() const;

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Kills the desktop (SIGKILL) the moment `folder` shows a file whose name
// `is_temporary` accepts, while `write` (run on a thread of its own; its call
// may fail or throw once the process is gone) is under way. Answers that
// file's name once the kill left it behind; nothing where the write ended
// first or the file was renamed before the kill landed, for the caller to try
// again with a desktop started anew.
std::optional<std::string> kill_during_write(DeskProcess& desk, const std::filesystem::path& folder,
                                             const std::function<bool(std::string_view name)>& is_temporary,
                                             const std::function<void()>& write);

// A desktop's standard error without the line its launch writes when no DSH
// host program is installed: the host starts at launch unless settings say
// otherwise, so a clean start on a machine without it still says so once.
std::string without_dsh_autostart_failure(const std::string& text);

}  // namespace testing_support
