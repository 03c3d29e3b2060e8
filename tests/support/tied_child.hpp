// Long-lived children of the test support (the desktop, Xvfb, the browser) that
// die with the test process however it ends: an aborted test, a sanitizer
// report or ctest's timeout leaves no desktop running behind it.
#pragma once
#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct TiedSpawn {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  // KEY=VALUE entries; this process's environment when not given.
  std::optional<std::vector<std::string>> env;
  // What each standard stream becomes: a descriptor of ours (fd >= 0), a file
  // opened with `flags` (mode 0600), or, with neither, ours unchanged.
  struct Stream {
    int fd = -1;
    std::string path;
    int flags = 0;
  };
  std::array<Stream, 3> stdio;
  // Leads a process group of its own, so a kill of the group reaches what it starts.
  bool own_group = false;
};

// Starts the child with a parent-death signal (SIGKILL), so it ends when this
// process does. The fork happens on a thread that lives as long as the process,
// since the signal follows the thread that forked, not the process. -1 when the
// program could not be started (it is then already reaped).
pid_t spawn_tied(const TiedSpawn& spec);

}  // namespace testing_support
