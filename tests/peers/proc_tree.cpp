// Builds a chain of processes, one per argument, for the tree-killing tests.
// Each argument is the action of its level: "keep" (stay in the parent's
// process group), "setsid" (a new session), "setpgid" (a new group), with
// ",exit:MS" to end that level MS milliseconds after its child is started
// (orphaning it). Every level prints "<pid> <pgid>\n" on standard output,
// then lets go of the stream, and sleeps until killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  for (int level = 1; level < argc; ++level) {
    std::string action = argv[level];
    long exit_after = -1;
    if (auto comma = action.find(",exit:"); comma != std::string::npos) {
      exit_after = std::strtol(action.c_str() + comma + 6, nullptr, 10);
      action.resize(comma);
    }
    if (action == "setsid")
      setsid();
    else if (action == "setpgid")
      setpgid(0, 0);
    char line[64];
    int n = std::snprintf(line, sizeof line, "%d %d\n", getpid(), getpgid(0));
    if (write(1, line, n) != n) return 1;
    bool last = level + 1 == argc;
    pid_t child = last ? 0 : fork();
    if (child < 0) return 1;
    if (child == 0 && !last) continue;  // the child becomes the next level
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    if (exit_after >= 0) {
      usleep(static_cast<useconds_t>(exit_after) * 1000);
      _exit(0);
    }
    for (;;) pause();
  }
  return 0;
}
