#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/exit_signal.hpp"
#include "platform/thread.hpp"
#include "platform/process_internal.hpp"

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform::process {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Descriptors for the child's standard streams must not sit on 0..2 in the
// parent, or the child's dup2 onto one stream would clobber another.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Everything the cloned child reads. It shares our memory until it execs
// (CLONE_VM | CLONE_VFORK), so it writes its failure back here directly.
struct ChildArgs {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};  // descriptor to put on 0, 1, 2; -1 keeps ours
  bool die_with_parent = false;
  bool new_session = false;
  bool controlling_terminal = false;  // stdio[0] is a terminal to make ours
  pid_t parent = 0;
  int max_fd = 1024;
  int err = 0;
  const char* stage = nullptr;
};

// Runs in the child on a borrowed stack while the spawning thread is suspended:
// only async-signal-safe calls, no allocation, and no sanitizer instrumentation.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* raw) {
  auto* a = static_cast<ChildArgs*>(raw);
  // Handlers must not run in a child sharing our memory, and ignored signals
  // (SIGPIPE) would survive exec: every disposition goes back to the default.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::sigaction(s, &dfl, nullptr);
  }
  if (a->die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != a->parent) ::_exit(127);  // the parent died before the prctl
  }
  // A new session also makes the child the leader of its own group, so group
  // kills reach it exactly as they reach a child that only got a group.
  if (a->new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) {
    a->err = errno;
    a->stage = a->new_session ? "cannot make a session" : "cannot make a process group";
    ::_exit(127);
  }
  // A terminal can only become the controlling one of a session leader that has none.
  if (a->controlling_terminal && ::ioctl(a->stdio[0], TIOCSCTTY, 0) != 0) {
    a->err = errno;
    a->stage = "cannot take the terminal";
    ::_exit(127);
  }
  for (int i = 0; i < 3; ++i) {
    if (a->stdio[i] >= 0) {
      if (::dup2(a->stdio[i], i) < 0) {
        a->err = errno;
        a->stage = "cannot set up the standard streams";
        ::_exit(127);
      }
    } else {
      ::fcntl(i, F_SETFD, 0);  // an inherited stream must survive exec
    }
  }
  if (a->cwd && ::chdir(a->cwd) != 0) {
    a->err = errno;
    a->stage = "cannot enter the working folder";
    ::_exit(127);
  }
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
    for (int fd = 3; fd < a->max_fd; ++fd) ::close(fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(a->path, a->argv, a->envp);
  a->err = errno;
  a->stage = "cannot execute";
  ::_exit(127);
}

struct CloneResult {
  pid_t pid = -1;
  int pidfd = -1;
  std::uint64_t start = 0;
  int err = 0;
  const char* stage = nullptr;
};

// All clones happen on one thread that lives until the exit, because
// PR_SET_PDEATHSIG fires when the creating thread ends, not the process. The
// same thread does the orphan reaping and lineage bookkeeping once a second.
// Once the exit signal is raised no child starts, so the thread ends then and
// the exit joins it.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner;  // never destroyed: requests may come until the exit
    return *s;
  }

  CloneResult run(ChildArgs& args) {
    Request req{&args, {}, false};
    std::unique_lock lock(mutex_);
    if (ended_) return exiting();
    queue_.push_back(&req);
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    done_.wait(lock, [&] { return req.done; });
    return req.result;
  }

 private:
  struct Request {
    ChildArgs* args;
    CloneResult result;
    bool done;
  };

  static CloneResult exiting() {
    CloneResult r;
    r.err = ECANCELED;
    r.stage = "the application is exiting";
    return r;
  }

  Spawner() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Its thread polls the exit's descriptor: made here, so that every
    // descriptor of the spawner is open once it has been made.
    (void)exit_signal::fd();
    bool started = start_process_thread("spawner", [this] {
      // Signals meant for the application (a quit request) must never land here.
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      loop();
    });
    if (!started) end();
  }

  // What is queued when the thread ends fails, and so does every later request.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (Request* req : queue_) {
      req->result = exiting();
      req->done = true;
    }
    queue_.clear();
    done_.notify_all();
  }

  void loop() {
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      for (;;) {
        Request* req = nullptr;
        {
          std::lock_guard lock(mutex_);
          if (queue_.empty()) break;
          req = queue_.front();
          queue_.pop_front();
        }
        CloneResult r = exit_signal::raised() ? exiting() : clone_child(*req->args);
        std::lock_guard lock(mutex_);
        req->result = r;
        req->done = true;
        done_.notify_all();
      }
      if (exit_signal::raised()) return end();
      if (Clock::now() >= next_tick) {
        detail::housekeeping_tick();
        next_tick = Clock::now() + std::chrono::seconds(1);
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {exit_signal::fd(), POLLIN, 0}};
      ::poll(fds, 2, int(std::max<long long>(0, left.count())));
      std::uint64_t drained;
      (void)!::read(wake_fd_, &drained, sizeof drained);
    }
  }

  CloneResult clone_child(ChildArgs& args) {
    CloneResult r;
    args.parent = ::getpid();
    sigset_t all, old;
    sigfillset(&all);
    detail::OwnershipLock own;
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    int pidfd = -1;
    pid_t pid = ::clone(child_main, stack_ + sizeof stack_, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                        &args, &pidfd);
    int clone_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
      r.err = clone_errno;
      r.stage = "cannot create a process";
      return r;
    }
    if (args.err) {
      siginfo_t info;
      ::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &info, WEXITED);
      ::close(pidfd);
      r.err = args.err;
      r.stage = args.stage;
      return r;
    }
    detail::own_child_locked(pid);
    r.pid = pid;
    r.pidfd = pidfd;
    if (auto st = detail::read_stat(pid)) r.start = st->start;
    detail::record_root(pid, r.start);
    return r;
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
  bool ended_ = false;
  int wake_fd_;  // kept for the process, as the spawner is
  alignas(64) char stack_[64 * 1024];
};

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED)
    st.code = info.si_status;
  else
    st.signal = info.si_status;
  return st;
}

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Setting it turns off glibc's rising threshold, which after the first
    // large free keeps every later block of that size in the pool threads'
    // arenas for good.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    Spawner::instance();
  });
}

// ---- Child ----

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this == &o) return *this;
  close_all();
  pid_ = std::exchange(o.pid_, -1);
  start_time_ = std::exchange(o.start_time_, 0);
  pidfd_ = std::exchange(o.pidfd_, -1);
  stdin_fd_ = std::exchange(o.stdin_fd_, -1);
  stdout_fd_ = std::exchange(o.stdout_fd_, -1);
  stderr_fd_ = std::exchange(o.stderr_fd_, -1);
  status_ = std::exchange(o.status_, std::nullopt);
  return *this;
}

Child::~Child() { close_all(); }

void Child::close_all() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  // Not reaped: hand the pid to the orphan reaper, which collects it when it ends.
  if (pid_ > 0 && !status_) detail::disown_child(pid_);
  close_fd(pidfd_);
  pid_ = -1;
}

int Child::release_stdin() { return std::exchange(stdin_fd_, -1); }
int Child::release_stdout() { return std::exchange(stdout_fd_, -1); }
int Child::release_stderr() { return std::exchange(stderr_fd_, -1); }
void Child::close_stdin() { close_fd(stdin_fd_); }

util::Result<std::optional<ExitStatus>> Child::reap(bool block) {
  if (status_) return status_;
  if (pidfd_ < 0) return util::fail("no child process");
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_, &info, WEXITED | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return util::fail(fmt::format("cannot wait for process {}: {}", pid_, errno_text(errno)));
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  status_ = status_from(info);
  detail::disown_child(pid_);
  return status_;
}

util::Result<ExitStatus> Child::wait() {
  auto r = TRY(reap(true));
  return *r;
}

util::Result<std::optional<ExitStatus>> Child::try_wait() { return reap(false); }

util::Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pidfd_ < 0) return util::fail("no child process");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return util::fail(fmt::format("cannot wait for process {}: {}", pid_, errno_text(errno)));
    if (rc > 0) return reap(false);
    return std::optional<ExitStatus>{};
  }
}

util::Status Child::signal_group(int sig) {
  if (pid_ <= 0 || status_) return util::fail(fmt::format("process {} has already ended", pid_));
  if (::kill(-pid_, sig) != 0) {
    if (errno == ESRCH) return util::fail(fmt::format("process group {} has already ended", pid_));
    return util::fail(fmt::format("cannot signal process group {}: {}", pid_, errno_text(errno)));
  }
  return {};
}

util::Status Child::signal(int sig) {
  if (pidfd_ < 0) return util::fail("no child process");
  // The pidfd names this process only: once it is reaped the call fails with
  // ESRCH, whoever has the pid now.
  if (detail::pidfd_send_signal(pidfd_, sig) != 0) {
    if (errno == ESRCH) return util::fail(fmt::format("process {} has already ended", pid_));
    return util::fail(fmt::format("cannot signal process {}: {}", pid_, errno_text(errno)));
  }
  return {};
}

// ---- spawn ----

namespace {

// The groups made for children, so the exit can end them all before
// it waits for the threads that wait on those children.
struct LiveGroups {
  std::mutex mutex;
  std::vector<std::weak_ptr<KillGroup>> groups;
};
LiveGroups& live_groups() {
  static auto* table = new LiveGroups;  // used until the process ends
  return *table;
}

}  // namespace

void detail::note_live_group(const std::shared_ptr<KillGroup>& group) {
  auto& table = live_groups();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.groups, [](const std::weak_ptr<KillGroup>& g) { return g.expired(); });
  table.groups.push_back(group);
}

void end_children_at_exit() {
  exit_signal::raise();
  std::vector<std::shared_ptr<KillGroup>> live;
  {
    auto& table = live_groups();
    std::lock_guard lock(table.mutex);
    for (const auto& g : table.groups)
      if (auto held = g.lock()) live.push_back(std::move(held));
    table.groups.clear();
  }
  for (const auto& group : live) group->kill();
}

util::Result<Child> spawn(const SpawnOptions& options) {
  init();
  std::string path = options.program.string();
  if (path.empty()) return util::fail("no program to start");
  // A child started after the exit's sweep would outlive it.
  if (exit_signal::raised()) return util::fail(fmt::format("failed to start {}: the application is exiting", path));

  std::vector<std::string> argv_store;
  argv_store.reserve(options.args.size() + 1);
  argv_store.push_back(path);
  for (auto& a : options.args) argv_store.push_back(a);
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store = env::to_envp(options.env ? *options.env : env::child_environment());
  std::vector<char*> envp;
  envp.reserve(env_store.size() + 1);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = options.cwd ? options.cwd->string() : std::string();

  // Descriptors opened here are closed on every path out (the child's copies
  // are made by dup2 and survive exec; ours go when this scope ends).
  struct Fds {
    int null_fd = -1;
    int ours[3] = {-1, -1, -1};    // our ends of the pipes
    int theirs[3] = {-1, -1, -1};  // the child's ends
    ~Fds() {
      close_fd(null_fd);
      for (int i = 0; i < 3; ++i) {
        close_fd(ours[i]);
        close_fd(theirs[i]);
      }
    }
  } fds;

  ChildArgs args;
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  int terminal_fd = -1;
  if (options.controlling_terminal >= 0) {
    // Our own copy above the standard streams, so the child's dup2 cannot clobber it.
    terminal_fd = ::fcntl(options.controlling_terminal, F_DUPFD_CLOEXEC, 3);
    if (terminal_fd < 0) return util::fail(fmt::format("cannot use the terminal: {}", errno_text(errno)));
    fds.null_fd = terminal_fd;  // closed with the others on every path out
    for (int i = 0; i < 3; ++i) args.stdio[i] = terminal_fd;
    args.controlling_terminal = true;
  }
  for (int i = 0; terminal_fd < 0 && i < 3; ++i) {
    if (modes[i] == Stdio::Null) {
      if (fds.null_fd < 0) {
        fds.null_fd = above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (fds.null_fd < 0) return util::fail(fmt::format("cannot open /dev/null: {}", errno_text(errno)));
      }
      args.stdio[i] = fds.null_fd;
    } else if (modes[i] == Stdio::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return util::fail(fmt::format("cannot create a pipe: {}", errno_text(errno)));
      p[0] = above_stdio(p[0]);
      p[1] = above_stdio(p[1]);
      // stdin: the child reads p[0]; stdout/stderr: the child writes p[1]
      fds.theirs[i] = i == 0 ? p[0] : p[1];
      fds.ours[i] = i == 0 ? p[1] : p[0];
      if (fds.theirs[i] < 0 || fds.ours[i] < 0)
        return util::fail(fmt::format("cannot create a pipe: {}", errno_text(errno)));
      args.stdio[i] = fds.theirs[i];
    }
  }

  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    args.max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
  args.path = path.c_str();
  args.argv = argv.data();
  args.envp = envp.data();
  args.cwd = options.cwd ? cwd.c_str() : nullptr;
  args.die_with_parent = options.group != nullptr;
  args.new_session = options.new_session || args.controlling_terminal;

  CloneResult r = Spawner::instance().run(args);
  if (r.pid < 0)
    return util::fail(fmt::format("failed to start {}: {}: {}", path, r.stage ? r.stage : "error", errno_text(r.err)));

  Child child;
  child.pid_ = r.pid;
  child.pidfd_ = r.pidfd;
  child.start_time_ = r.start;
  child.stdin_fd_ = std::exchange(fds.ours[0], -1);
  child.stdout_fd_ = std::exchange(fds.ours[1], -1);
  child.stderr_fd_ = std::exchange(fds.ours[2], -1);
  if (options.group) {
    if (auto added = options.group->add(child); !added) {
      (void)kill_tree(child, std::chrono::milliseconds(100));
      return std::unexpected(added.error());
    }
  }
  return child;
}

// ---- find_program ----

namespace {
bool is_executable_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& name, const env::Environment* env) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  if (env) {
    if (auto it = env->find("PATH"); it != env->end()) path_var = it->second;
  } else if (auto p = env::get("PATH")) {
    path_var = *p;
  }
  std::size_t pos = 0;
  while (pos <= path_var.size()) {
    auto end = path_var.find(':', pos);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(pos, end - pos);
    pos = end + 1;
    // An empty entry would mean the current folder: a planted program there must not win.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

// ---- run_with_timeout ----

namespace {

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Where one stream's bytes go: kept in a text, or handed on as they come.
struct StreamSink {
  std::string* text = nullptr;
  const std::function<void(std::string_view)>* consumer = nullptr;
  std::size_t taken = 0;
};

// Reads what is there; false at end of file or error.
bool drain(int fd, StreamSink& into, std::size_t cap) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t room = into.taken < cap ? cap - into.taken : 0;
      std::size_t take = std::min<std::size_t>(room, static_cast<std::size_t>(n));
      into.taken += take;
      if (take > 0) {
        if (into.consumer) (*into.consumer)(std::string_view(buf, take));
        else into.text->append(buf, take);
      }
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

util::Result<Output> run_collecting(const SpawnOptions& options, std::chrono::milliseconds timeout,
                                    std::size_t max_output, std::string stdin_text,
                                    const std::function<void(std::string_view)>* on_stdout);

}  // namespace

util::Result<Output> run_with_timeout(const SpawnOptions& options, std::chrono::milliseconds timeout,
                                      std::size_t max_output, std::string stdin_text) {
  return run_collecting(options, timeout, max_output, std::move(stdin_text), nullptr);
}

util::Result<Output> run_with_timeout(const SpawnOptions& options, std::chrono::milliseconds timeout,
                                      std::size_t max_output, const std::function<void(std::string_view)>& on_stdout) {
  return run_collecting(options, timeout, max_output, {}, &on_stdout);
}

namespace {

util::Result<Output> run_collecting(const SpawnOptions& options, std::chrono::milliseconds timeout,
                                    std::size_t max_output, std::string stdin_text,
                                    const std::function<void(std::string_view)>* on_stdout) {
  SpawnOptions opts = options;
  opts.stdout_mode = Stdio::Pipe;
  opts.stderr_mode = Stdio::Pipe;
  if (!stdin_text.empty()) opts.stdin_mode = Stdio::Pipe;
  Child child = TRY(spawn(opts));

  Output out;
  int fds[3] = {child.stdin_fd(), child.stdout_fd(), child.stderr_fd()};
  StreamSink sinks[3] = {{}, {&out.stdout_text, on_stdout, 0}, {&out.stderr_text, nullptr, 0}};
  for (int fd : fds)
    if (fd >= 0) set_nonblocking(fd);
  if (fds[0] >= 0 && stdin_text.empty()) {
    child.close_stdin();
    fds[0] = -1;
  }
  std::size_t written = 0;

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  // A descendant that keeps our pipes open after the child ended must not hold
  // the caller until the time limit: output is collected a little longer, then left.
  std::optional<clock::time_point> linger_until;
  bool exiting = false;

  for (;;) {
    if (!linger_until) {
      auto st = TRY(child.try_wait());
      if (st) linger_until = clock::now() + std::chrono::milliseconds(200);
    }
    // The application's exit ends the run like its time limit, without the wait.
    if (!linger_until && exit_signal::raised()) {
      exiting = true;
      (void)kill_tree(child);
      break;
    }
    if (fds[1] < 0 && fds[2] < 0 && linger_until) break;
    auto now = clock::now();
    if (!linger_until && now >= deadline) {
      out.timed_out = true;
      (void)kill_tree(child);
      break;
    }
    if (linger_until && now >= *linger_until) break;

    pollfd p[5];
    int n = 0, idx[5];
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0) continue;
      p[n] = {fds[i], static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
      idx[n++] = i;
    }
    if (!linger_until) {
      p[n] = {child.pidfd(), POLLIN, 0};
      idx[n++] = -1;
      if (int stop = exit_signal::fd(); stop >= 0) {
        p[n] = {stop, POLLIN, 0};
        idx[n++] = -1;
      }
    }
    auto until = linger_until ? *linger_until : deadline;
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    int rc = ::poll(p, n, static_cast<int>(std::clamp<std::int64_t>(wait_ms, 0, 1000)));
    if (rc < 0 && errno != EINTR) return util::fail(fmt::format("cannot wait for output: {}", errno_text(errno)));
    for (int k = 0; rc > 0 && k < n; ++k) {
      int i = idx[k];
      if (i < 0 || !p[k].revents) continue;
      if (i == 0) {
        ssize_t w = ::write(fds[0], stdin_text.data() + written, stdin_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_text.size()) {
          child.close_stdin();
          fds[0] = -1;
        }
      } else if (!drain(fds[i], sinks[i], max_output)) {
        fds[i] = -1;  // the Child still owns and closes it
      }
    }
  }
  // Whatever the pipes still hold when we stop (the child has ended or is killed).
  for (int i = 1; i < 3; ++i)
    if (fds[i] >= 0) drain(fds[i], sinks[i], max_output);
  if (exiting) {
    (void)child.wait_for(std::chrono::seconds(1));
    return util::fail("stopped: the application is exiting");
  }
  if (out.timed_out) {
    auto st = TRY(child.wait_for(std::chrono::seconds(3)));
    out.status = st ? *st : ExitStatus{std::nullopt, SIGKILL};
  } else {
    out.status = TRY(child.wait());
  }
  return out;
}

}  // namespace

}  // namespace platform::process
