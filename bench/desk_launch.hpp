// The real desktop started for a benchmark: a private HOME, output to /dev/null,
// and the runtime file it writes once it answers commands.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace bench_desk {

// The desktop program the benchmarks start: this build's, or the one
// ORVANE_BENCH_DESK_EXE names.
std::string desk_exe();

// Starts orvane-desk with HOME and the XDG folders under `home` (posix_spawn, so
// an exec-to-answer figure measures the program, not our spawn layer).
pid_t spawn(const std::filesystem::path& home);

// An inotify descriptor closed when the caller is done with it: its close waits
// for the kernel to retire the watches (a grace period, 10-25 ms here at times),
// which a figure taken up to the runtime file must not hold.
class Watch {
 public:
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { close(); }
  void close();
  int fd = -1;
};

// Reads shell-bridge.json as soon as a file is renamed into its folder, and
// every 0.5 ms besides, for at most `polls` half milliseconds; an object
// holding "token" once the desktop is up, anything else when it never came up.
// The watch is closed before it returns unless `keep` takes it.
nlohmann::json wait_runtime_file(const std::filesystem::path& home, int polls, Watch* keep = nullptr);

inline bool is_up(const nlohmann::json& rt) { return rt.is_object() && rt.contains("token"); }

}  // namespace bench_desk
