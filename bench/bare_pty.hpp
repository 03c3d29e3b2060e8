// The terminal benchmarks' data and baseline: 200 MiB of base64 in 76-column
// lines, and the same `cat` into a bare pty drained by a plain reader.
#pragma once
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "util/base64.hpp"
#include "core_split.hpp"

namespace bench_pty {

namespace fs = std::filesystem;

inline constexpr std::size_t kBytes = 200u << 20;

// Made once and kept for later runs.
inline fs::path data_file() {
  auto path = fs::temp_directory_path() / "orvane-bench-terminal.b64";
  std::error_code ec;
  if (auto size = fs::file_size(path, ec); !ec && size >= kBytes) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::string raw(57 * 1024, '\0');
  std::size_t written = 0;
  while (written < kBytes) {
    for (auto& c : raw) c = static_cast<char>(rng());
    auto text = util::base64_encode(raw);
    std::string lines;
    for (std::size_t i = 0; i < text.size(); i += 76) lines.append(text, i, 76).push_back('\n');
    out << lines;
    written += lines.size();
  }
  return path;
}

// The fields of /proc/PID/stat from the third on (the state), numbered as
// proc(5) numbers them: field n is at n - 3. Empty when the process is gone.
inline std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  auto close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 2));
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

// The sum of stat fields `first` and `first + 1` (two clock-tick counts), in seconds.
inline double tick_pair_seconds(pid_t pid, std::size_t first) {
  auto fields = stat_fields(pid);
  if (fields.size() < first - 1) return 0;
  return (std::stod(fields[first - 3]) + std::stod(fields[first - 2])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User and system time of a process so far (of a zombie: all of it): fields 14 and 15.
inline double cpu_seconds_of(pid_t pid) { return tick_pair_seconds(pid, 14); }

// Context switches of each thread of a process so far, voluntary and not, by
// thread id: each is a thread that slept on a read or a wake-up, or lost its core.
inline std::map<long, long> context_switches_by_thread(pid_t pid) {
  std::map<long, long> by_thread;
  std::error_code ec;
  for (auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    long total = 0;
    while (std::getline(in, line))
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::atol(line.c_str() + line.find(':') + 1);
    by_thread[std::atol(task.path().filename().c_str())] = total;
  }
  return by_thread;
}

inline long context_switches_of(pid_t pid) {
  long total = 0;
  for (auto& [tid, n] : context_switches_by_thread(pid)) total += n;
  return total;
}

inline std::string thread_name(pid_t pid, long tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The children of a process, of all its threads.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// The processes under `pid` (children and their children) with that name.
inline std::vector<pid_t> descendants_named(pid_t pid, std::string_view name) {
  std::vector<pid_t> found;
  for (pid_t child : children_of(pid)) {
    if (thread_name(child, child) == name) found.push_back(child);
    for (pid_t grandchild : children_of(child))
      if (thread_name(grandchild, grandchild) == name) found.push_back(grandchild);
  }
  return found;
}

// The processor seconds of the children a process has waited for (of the
// shell that ran `cat`: cat's, once it has ended): fields 16 and 17.
inline double waited_children_cpu_seconds(pid_t pid) { return tick_pair_seconds(pid, 16); }

// A process's context switches over a round, taken from /proc at its start
// and its end only: nothing of the benchmark runs while the round does, as
// nothing runs beside the bare reader. Every thread whose switches count must
// still be alive at the end (a terminal's reader: its shell is kept waiting
// until the figures are taken).
class SwitchCount {
 public:
  explicit SwitchCount(pid_t pid) : pid_(pid), first_(context_switches_by_thread(pid)) {}
  // The switches since the count began.
  long stop() {
    last_ = context_switches_by_thread(pid_);
    long total = 0;
    for (auto& [tid, n] : last_) total += since_first(tid, n);
    return total;
  }
  // After stop(): the switches of the threads of that name (a terminal's reader).
  long of_threads_named(std::string_view name) const {
    long total = 0;
    for (auto& [tid, n] : last_)
      if (thread_name(pid_, tid) == name) total += since_first(tid, n);
    return total;
  }

 private:
  long since_first(long tid, long n) const {
    auto was = first_.find(tid);
    return n - (was == first_.end() ? 0 : was->second);
  }
  pid_t pid_;
  std::map<long, long> first_, last_;
};

inline long thread_context_switches() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

inline double thread_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Where a bare run's processor time went: the reader's and cat's, in seconds.
struct BareCpu {
  double reader_s = 0;
  double cat_s = 0;
  long switches = 0;  // the reader's and cat's
  long reader_switches = 0;
};

// The same bytes into a bare pty, read by a plain loop: what the terminal path
// costs on top. With `cores` held, cat runs on the first and the reader on
// the second, as the terminal's shell and the desktop are held beside it.
inline double bare_pty_seconds(const fs::path& file, std::size_t& read_bytes, BareCpu* cpu = nullptr,
                               const bench_cores::Split& cores = {}) {
  auto pty = platform::pty::Pty::open({24, 80});
  if (!pty) return -1;
  platform::process::SpawnOptions o;
  o.program = "/bin/cat";
  o.args = {file.string()};
  o.controlling_terminal = pty->child_fd();
  auto start = std::chrono::steady_clock::now();
  const double reader_before = thread_cpu_seconds();
  const long switches_before = thread_context_switches();
  // Children are started by a thread of their own, whose cores they would
  // inherit: taskset holds cat on its core from its first instruction.
  std::optional<bench_cores::ThreadPin> held;
  if (cores.held()) {
    auto taskset = platform::process::find_program("taskset");
    if (!taskset) return -1;
    o.args = {"-c", std::to_string(cores.client), o.program.string(), file.string()};
    o.program = *taskset;
    held.emplace(cores.server);
  }
  auto child = platform::process::spawn(o);
  if (!child) return -1;
  pty->close_child();
  int fd = pty->controlling_fd();
  char buf[8192];
  read_bytes = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      read_bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    break;  // EIO: cat has ended and no holder of the child side is left
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (cpu) {
    cpu->reader_s = thread_cpu_seconds() - reader_before;
    cpu->reader_switches = thread_context_switches() - switches_before;
    cpu->switches = cpu->reader_switches;
    // Read before it is reaped: its figures stay while it is a zombie.
    pollfd ended{child->pidfd(), POLLIN, 0};
    ::poll(&ended, 1, 1000);
    cpu->cat_s = cpu_seconds_of(child->pid());
    cpu->switches += context_switches_of(child->pid());
  }
  (void)child->wait();
  return seconds;
}

}  // namespace bench_pty
