// One desktop per application home. The desktop holds an exclusive flock on
// "desktop.lock" in the home for its whole life; a second desktop on that
// home finds it held, points at the running one and ends. The MCP helpers the
// desktop's agents start run beside it and never take this lock.
#pragma once
#include <chrono>
#include <filesystem>

#include "platform/unique_fd.hpp"
#include "util/result.hpp"

namespace lib {

// The exit status of a desktop started on a home whose desktop is running.
inline constexpr int kAlreadyRunningStatus = 3;

struct HomeLock {
  platform::UniqueFd fd{-1};  // held while open; close-on-exec, so no child keeps it
  long holder = 0;            // when not held: the process the lock file names (0 when unknown)
  bool held() const { return fd.fd >= 0; }
};

// Takes the lock of `app_home` without waiting and writes this process's id
// into it. A program that re-executed itself (a restart) finds its own id
// there and waits up to `own_wait` for its former image's hold to end.
util::Result<HomeLock> lock_app_home(const std::filesystem::path& app_home,
                                     std::chrono::milliseconds own_wait = std::chrono::seconds(5));

// What a second desktop does: waits up to `wait` for the running desktop's
// shell-bridge.json (written once it takes commands), prints its address on
// standard output and on standard error that the application already runs for
// this home. Answers kAlreadyRunningStatus.
int report_running_desktop(const std::filesystem::path& app_home, long holder,
                           std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace lib
