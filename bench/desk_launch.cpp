#include "desk_launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace bench_desk {

namespace fs = std::filesystem;

std::string desk_exe() {
  // ORVANE_BENCH_DESK_EXE runs another build of the desktop (a kept copy of an
  // earlier one, for a before-and-after in one sitting).
  const char* other = std::getenv("ORVANE_BENCH_DESK_EXE");
  return other && *other ? other : ORVANE_DESK_EXE;
}

pid_t spawn(const fs::path& home) {
  std::vector<std::string> env_s{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                 "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                 "XDG_DATA_HOME=" + (home / ".local/share").string()};
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = desk_exe();
  std::vector<char*> argv{exe.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void Watch::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

nlohmann::json wait_runtime_file(const fs::path& home, int polls, Watch* keep) {
  // Woken by the rename that puts the file in place (and by the creation of
  // its folder), so the figure holds no share of a poll interval; the reads
  // every half millisecond stay for whatever the watch misses.
  const auto folder = home / ".orvane-desk";
  Watch own;
  Watch& held = keep ? *keep : own;
  held.close();
  held.fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const int watch = held.fd;
  bool watching_folder = false;
  if (watch >= 0) ::inotify_add_watch(watch, home.c_str(), IN_CREATE | IN_ONLYDIR);
  nlohmann::json rt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(500) * polls;
  for (;;) {
    if (watch >= 0 && !watching_folder)
      watching_folder = ::inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO | IN_ONLYDIR) >= 0;
    std::ifstream in(folder / "shell-bridge.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    rt = nlohmann::json::parse(text, nullptr, false);
    if (is_up(rt) || std::chrono::steady_clock::now() >= deadline) break;
    if (watch < 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      continue;
    }
    pollfd ready{watch, POLLIN, 0};
    const timespec half_ms{0, 500'000};
    if (::ppoll(&ready, 1, &half_ms, nullptr) > 0) {
      alignas(inotify_event) char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
  return rt;
}

}  // namespace bench_desk
