/*
 * Forks a child that times its own work and pipes the seconds back, while the parent takes the
 * peak memory from the kernel when it reaps the child.
 */
#include "child_run.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace bench_support {

Run in_child(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto t0 = std::chrono::steady_clock::now();
    work();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    (void)!::write(fds[1], &s, sizeof s);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Stays at 0 seconds when the child ends before writing, since the read then meets end of file.
  Run r;
  (void)!::read(fds[0], &r.seconds, sizeof r.seconds);
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  r.peak_rss_kb = usage.ru_maxrss;
  return r;
}

Run shell(const std::string& command) {
  return in_child([&] {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  });
}

}  // namespace bench_support
