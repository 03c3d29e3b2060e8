/*
 * Starts programs that the kernel kills when the test process ends. The parent-death signal is
 * tied to the thread that forked, not to the whole process, so one thread that never ends does the
 * forking for all callers. spawn_tied prepares the arguments on the calling thread, hands the fork
 * over as a job, waits for it, and returns the pid, or -1 when the program could not be started.
 */
#include "support/tied_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

// One thread, never ended, does every fork.
class TiedForker {
 public:
  static TiedForker& instance() {
    static TiedForker* f = new TiedForker;  // never destroyed: its thread runs until exit
    return *f;
  }
  // Blocks until the job has run, which is why the job may refer to the caller's locals and the
  // queue may point at `done` on this stack.
  void run(const std::function<void()>& job) {
    bool done = false;
    std::unique_lock lock(mutex_);
    queue_.push_back({&job, &done});
    wake_.notify_one();
    finished_.wait(lock, [&] { return done; });
  }

 private:
  struct Job {
    const std::function<void()>* work;
    bool* done;
  };
  TiedForker() {
    std::thread([this] {
      sigset_t all;  // signals meant for the test never land here
      sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      std::unique_lock lock(mutex_);
      for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty(); });
        Job job = queue_.front();
        queue_.pop_front();
        // Released while the job runs, so other callers can queue theirs meanwhile.
        lock.unlock();
        (*job.work)();
        lock.lock();
        *job.done = true;
        // Wakes all waiters, since several callers may share this condition; each checks its own
        // `done`.
        finished_.notify_all();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::deque<Job> queue_;
};

// Searches PATH here because execve does not. An empty entry yields the bare name, meaning the
// current folder; `<=` in the loop lets a trailing one count, as in "/a:", where the second round
// starts at 3, the size. A name found nowhere is returned as it is, and execve then reports the
// error.
std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return name;
}

}  // namespace

pid_t spawn_tied(const TiedSpawn& spec) {
  if (spec.argv.empty()) return -1;
  // Everything the child needs is laid out before the fork: after it, only
  // async-signal-safe calls.
  const std::string program = program_path(spec.argv[0]);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (spec.env) {
    env_store = *spec.env;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* env = spec.env ? envp.data() : environ;
  pid_t pid = -1;
  TiedForker::instance().run([&] {
    int report[2];  // closed by a successful exec; an errno arrives on failure
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      int err = 0;
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the test ended before the prctl
      if (spec.own_group) ::setpgid(0, 0);
      sigset_t none;  // the forking thread blocks everything; the program must not inherit it
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int i = 0; i < 3 && err == 0; ++i) {
        const auto& s = spec.stdio[i];
        int fd = s.fd;
        if (fd < 0 && !s.path.empty()) fd = ::open(s.path.c_str(), s.flags | O_CLOEXEC, 0600);
        if (fd < 0 && !s.path.empty()) err = errno;
        if (fd >= 0 && fd != i && ::dup2(fd, i) < 0) err = errno;
        // dup2 clears close-on-exec on the new descriptor, but it is skipped when the descriptor
        // already has the right number, so the flag is cleared by hand or exec would close it.
        if (fd == i) ::fcntl(i, F_SETFD, 0);
      }
      if (err == 0) {
        ::execve(program.c_str(), argv.data(), env);
        err = errno;
      }
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      return;
    }
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // Bytes in the pipe are the child's errno, so the failed child is reaped here and the caller
    // gets -1. End of file gives 0 and keeps the pid.
    if (n > 0) {
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  });
  return pid;
}

}  // namespace testing_support
