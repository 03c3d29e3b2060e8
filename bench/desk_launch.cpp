#include "desk_launch.hpp"

#include <fcntl.h>
#include <spawn.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace bench_desk {

namespace fs = std::filesystem;

pid_t spawn(const fs::path& home) {
  std::vector<std::string> env_s{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                 "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                 "XDG_DATA_HOME=" + (home / ".local/share").string()};
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  // ORVANE_BENCH_DESK_EXE runs another build of the desktop (a kept copy of an
  // earlier one, for a before-and-after in one sitting).
  const char* other = std::getenv("ORVANE_BENCH_DESK_EXE");
  std::string exe = other && *other ? other : ORVANE_DESK_EXE;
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

nlohmann::json wait_runtime_file(const fs::path& home, int polls) {
  nlohmann::json rt;
  for (int i = 0; i < polls; ++i) {
    std::ifstream in(home / ".orvane-desk" / "shell-bridge.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    rt = nlohmann::json::parse(text, nullptr, false);
    if (is_up(rt)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return rt;
}

}  // namespace bench_desk
