// Finding and killing process trees through /proc, the orphan reaper, and the
// kill-on-close group.
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/process_internal.hpp"

namespace platform::process::detail {
namespace {

using Key = std::pair<pid_t, std::uint64_t>;  // pid and start time: one process, ever

std::mutex& ownership_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_multiset<pid_t>& owned() {
  static std::unordered_multiset<pid_t> s;
  return s;
}

// Which direct child of ours each known descendant comes from. Entries carry the
// generation in which they were made, so a scan that started before an entry
// was made does not prune it.
struct Lineage {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::map<Key, std::pair<Key, std::uint64_t>> root_of;
};
Lineage& lineage() {
  static Lineage* l = new Lineage;  // used by the spawner thread until exit
  return *l;
}

bool parse_stat(const char* text, std::size_t len, ProcEntry& e) {
  // "pid (comm) S ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  //  utime stime cutime cstime priority nice threads itrealvalue starttime ..."
  // comm may hold anything, ')' included: the fields start after the last ')'.
  const char* close = nullptr;
  for (std::size_t i = len; i > 0; --i)
    if (text[i - 1] == ')') {
      close = text + i - 1;
      break;
    }
  if (!close) return false;
  const char* p = close + 1;
  const char* end = text + len;
  auto next_field = [&]() -> const char* {
    while (p < end && *p == ' ') ++p;
    const char* start = p;
    while (p < end && *p != ' ') ++p;
    return start < p ? start : nullptr;
  };
  const char* state = next_field();
  if (!state) return false;
  e.state = *state;
  for (int field = 4; field <= 22; ++field) {
    const char* f = next_field();
    if (!f) return false;
    if (field == 4) e.ppid = static_cast<pid_t>(std::strtol(f, nullptr, 10));
    if (field == 5) e.pgid = static_cast<pid_t>(std::strtol(f, nullptr, 10));
    if (field == 6) e.sid = static_cast<pid_t>(std::strtol(f, nullptr, 10));
    if (field == 22) e.start = std::strtoull(f, nullptr, 10);
  }
  return true;
}

bool read_stat_at(int dirfd, const char* name, ProcEntry& e) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/stat", name);
  int fd = ::openat(dirfd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  e.pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
  return parse_stat(buf, static_cast<std::size_t>(n), e);
}

bool is_owned(pid_t pid) { return owned().count(pid) > 0; }

// Sends SIGKILL only if `key` still names the process living at that pid: the
// pidfd pins the process, and the start time read after opening it proves it
// is the one we met in the scan.
void kill_verified(const Key& key) {
  int fd = pidfd_open(key.first);
  if (fd < 0) return;
  if (auto st = read_stat(key.first); st && st->start == key.second) pidfd_send_signal(fd, SIGKILL);
  ::close(fd);
}

// Whether a process lives at `key` under that identity.
bool lives(const Key& key) {
  auto st = read_stat(key.first);
  return st && st->start == key.second && !st->dead();
}

// Whether anything of these trees can still be running, decided from the trees
// alone rather than from a survey of every process on the machine: a root
// under its own identity, a member of a root's group, or a descendant the
// lineage ties to a root. The survey reaches nothing else, as it follows
// children down from exactly these; with all of them gone there is nobody
// left to have children.
bool anything_left(const std::vector<Root>& roots, const std::set<Key>& root_keys) {
  for (auto& r : roots) {
    auto st = read_stat(r.pid);
    if (st && st->start == r.start && !st->dead()) return true;
    // The group is ours while its leader lives or nobody took its pid (a pid
    // is not handed out again while a group of that id has members). Any
    // member, a zombie too, answers the null signal; EPERM is a member we
    // may not signal, still a member.
    if (r.leader && (!st || st->start == r.start) && (::kill(-r.pid, 0) == 0 || errno == EPERM)) return true;
  }
  std::vector<Key> attributed;
  {
    auto& l = lineage();
    std::lock_guard lock(l.mutex);
    for (auto& [key, root] : l.root_of)
      if (root_keys.count(root.first) && !root_keys.count(key)) attributed.push_back(key);
  }
  return std::any_of(attributed.begin(), attributed.end(), lives);
}

// The trees of `root_keys` are gone: what the lineage knew of them names
// nobody now, and keeping it would only keep the once-a-second survey going.
void forget_lineage_of(const std::set<Key>& root_keys) {
  auto& l = lineage();
  std::lock_guard lock(l.mutex);
  std::erase_if(l.root_of, [&](const auto& entry) { return root_keys.count(entry.second.first) > 0; });
}

}  // namespace

std::optional<ProcEntry> read_stat(pid_t pid) {
  char name[16];
  std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  ProcEntry e;
  if (!read_stat_at(AT_FDCWD, (std::string("/proc/") + name).c_str(), e)) return std::nullopt;
  e.pid = pid;
  return e;
}

std::vector<ProcEntry> scan_proc() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  int dfd = ::dirfd(dir);
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    ProcEntry e;
    if (read_stat_at(dfd, d->d_name, e)) out.push_back(e);
  }
  ::closedir(dir);
  return out;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

OwnershipLock::OwnershipLock() { ownership_mutex().lock(); }
OwnershipLock::~OwnershipLock() { ownership_mutex().unlock(); }

void own_child_locked(pid_t pid) { owned().insert(pid); }

void disown_child(pid_t pid) {
  OwnershipLock lock;
  if (auto it = owned().find(pid); it != owned().end()) owned().erase(it);
}

void reap_orphans(const std::vector<ProcEntry>& snapshot) {
  const pid_t self = ::getpid();
  // Every child the spawner starts, and so every orphan of their trees, is in
  // a group of its own. A child in ours was started by other means in this
  // process (a plain fork, system(), popen()), whose starter waits for it:
  // reaping it here would take its exit status from under that wait.
  const pid_t own_group = ::getpgrp();
  OwnershipLock lock;
  for (auto& e : snapshot) {
    if (e.ppid != self || !e.dead() || is_owned(e.pid) || e.pgid == own_group) continue;
    siginfo_t info;
    ::waitid(P_PID, static_cast<id_t>(e.pid), &info, WEXITED | WNOHANG);
  }
}

void record_root(pid_t pid, std::uint64_t start) {
  auto& l = lineage();
  std::lock_guard lock(l.mutex);
  l.root_of[{pid, start}] = {{pid, start}, l.generation};
}

void record_lineage(const std::vector<ProcEntry>& snapshot) {
  // (called with a snapshot taken before this generation began)
  auto& l = lineage();
  std::unordered_map<pid_t, const ProcEntry*> by_pid;
  for (auto& e : snapshot) by_pid[e.pid] = &e;
  std::lock_guard lock(l.mutex);
  std::uint64_t gen = l.generation++;
  // Gone processes leave the table, unless entered after the scan began.
  std::set<Key> present;
  for (auto& e : snapshot) present.insert({e.pid, e.start});
  for (auto it = l.root_of.begin(); it != l.root_of.end();) {
    if (it->second.second < gen && !present.count(it->first))
      it = l.root_of.erase(it);
    else
      ++it;
  }
  // Attribute every process whose chain of parents reaches a known entry.
  for (auto& e : snapshot) {
    Key k{e.pid, e.start};
    if (l.root_of.count(k)) continue;
    std::vector<Key> chain{k};
    const ProcEntry* cur = &e;
    std::optional<Key> root;
    for (int depth = 0; depth < 4096; ++depth) {
      auto parent = by_pid.find(cur->ppid);
      if (parent == by_pid.end()) break;
      Key pk{parent->second->pid, parent->second->start};
      if (auto known = l.root_of.find(pk); known != l.root_of.end()) {
        root = known->second.first;
        break;
      }
      chain.push_back(pk);
      cur = parent->second;
    }
    if (root)
      for (auto& c : chain) l.root_of[c] = {*root, gen};
  }
}

void housekeeping_tick() {
  bool have_lineage;
  {
    auto& l = lineage();
    std::lock_guard lock(l.mutex);
    have_lineage = !l.root_of.empty();
  }
  // A zombie child we may have to reap (WNOWAIT leaves it for its owner)?
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  bool zombie = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  if (!have_lineage && !zombie) return;
  auto snapshot = scan_proc();
  if (have_lineage) record_lineage(snapshot);
  if (zombie) reap_orphans(snapshot);
}

bool kill_trees(const std::vector<Root>& roots, std::chrono::milliseconds grace) {
  using clock = std::chrono::steady_clock;
  const auto give_up = clock::now() + grace;
  const pid_t self = ::getpid();
  std::set<Key> root_keys;
  for (auto& r : roots) root_keys.insert({r.pid, r.start});
  // The usual end of a run: its program has ended and left nothing behind.
  if (!anything_left(roots, root_keys)) {
    forget_lineage_of(root_keys);
    return true;
  }
  std::set<Key> tracked;  // met as members of a tree; stays theirs after reparenting

  for (;;) {
    auto snapshot = scan_proc();
    record_lineage(snapshot);
    std::unordered_map<pid_t, const ProcEntry*> by_pid;
    std::unordered_multimap<pid_t, const ProcEntry*> children;
    for (auto& e : snapshot) {
      by_pid[e.pid] = &e;
      children.emplace(e.ppid, &e);
    }
    // A root's process group is ours to signal while its leader lives or no
    // other process has taken the pid: a pgid cannot be reused while the group
    // has members.
    std::set<pid_t> groups;
    for (auto& r : roots) {
      if (!r.leader) continue;
      auto it = by_pid.find(r.pid);
      if (it == by_pid.end() || it->second->start == r.start) groups.insert(r.pid);
    }
    std::map<Key, std::uint64_t> lineage_roots;
    {
      auto& l = lineage();
      std::lock_guard lock(l.mutex);
      for (auto& e : snapshot)
        if (auto it = l.root_of.find({e.pid, e.start}); it != l.root_of.end() && root_keys.count(it->second.first))
          lineage_roots[{e.pid, e.start}] = 1;
    }

    std::vector<const ProcEntry*> tree;
    std::unordered_set<pid_t> in_tree;
    auto take = [&](const ProcEntry* e) {
      if (e->pid == self || !in_tree.insert(e->pid).second) return;
      tree.push_back(e);
    };
    for (auto& e : snapshot) {
      Key k{e.pid, e.start};
      if (root_keys.count(k) || tracked.count(k) || lineage_roots.count(k) || groups.count(e.pgid)) take(&e);
    }
    for (std::size_t i = 0; i < tree.size(); ++i) {
      auto [b, end] = children.equal_range(tree[i]->pid);
      for (auto it = b; it != end; ++it) take(it->second);
    }

    // The group first: one kill(2) reaches members forking right now.
    for (pid_t g : groups) {
      bool live_member = false;
      for (auto* e : tree)
        if (e->pgid == g && !e->dead()) live_member = true;
      if (live_member) ::kill(-g, SIGKILL);
    }
    std::size_t living = 0;
    for (auto* e : tree) {
      Key k{e->pid, e->start};
      tracked.insert(k);
      if (e->dead()) continue;
      ++living;
      kill_verified(k);
    }
    reap_orphans(snapshot);
    if (living == 0) {
      forget_lineage_of(root_keys);
      return true;
    }
    if (clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace platform::process::detail

namespace platform::process {

util::Status kill_tree(Child& child, std::chrono::milliseconds grace) {
  // Reads only what is fixed at spawn and never reaps, so it may run while
  // another thread waits for the child.
  if (child.pid_ <= 0 || child.pidfd_ < 0) return util::fail("no child process");
  bool gone = detail::kill_trees({{child.pid_, child.start_time_, true}}, grace);
  // Whatever is left of the child itself is killed directly.
  pollfd p{child.pidfd_, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) {
    detail::pidfd_send_signal(child.pidfd_, SIGKILL);
    p.revents = 0;
    ::poll(&p, 1, 1000);
  }
  if (!gone) return util::fail(fmt::format("processes of the tree of {} are still running", child.pid_));
  return {};
}

util::Status kill_tree_pid(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0 || pid == ::getpid()) return util::fail(fmt::format("refusing to kill process {}", pid));
  auto st = detail::read_stat(pid);
  if (!st) return util::fail(fmt::format("no process {}", pid));
  bool gone = detail::kill_trees({{pid, st->start, st->pgid == pid}}, grace);
  if (!gone) return util::fail(fmt::format("processes of the tree of {} are still running", pid));
  return {};
}

util::Status kill_tree_pid(pid_t pid, std::uint64_t start_ticks, std::chrono::milliseconds grace) {
  if (pid <= 0 || pid == ::getpid()) return util::fail(fmt::format("refusing to kill process {}", pid));
  auto st = detail::read_stat(pid);
  if (!st || st->start != start_ticks) return util::fail(fmt::format("no process {}", pid));
  bool gone = detail::kill_trees({{pid, st->start, st->pgid == pid}}, grace);
  if (!gone) return util::fail(fmt::format("processes of the tree of {} are still running", pid));
  return {};
}

std::string exit_status_text(const std::optional<ExitStatus>& status) {
  if (status && status->code) return fmt::format("exit code: {}", *status->code);
  if (status && status->signal) return fmt::format("signal: {}", *status->signal);
  return "unknown";
}

struct KillGroup::Impl {
  std::mutex mutex;
  std::vector<detail::Root> members;
};

util::Result<std::shared_ptr<KillGroup>> KillGroup::create() {
  init();
  std::shared_ptr<KillGroup> g(new KillGroup);
  g->impl_ = std::make_unique<Impl>();
  detail::note_live_group(g);
  return g;
}

KillGroup::~KillGroup() { kill(); }

util::Status KillGroup::add(const Child& child) {
  if (child.pid_ <= 0) return util::fail("no child process");
  std::lock_guard lock(impl_->mutex);
  impl_->members.push_back({child.pid_, child.start_time_, true});
  return {};
}

void KillGroup::kill() {
  std::vector<detail::Root> members;
  {
    std::lock_guard lock(impl_->mutex);
    members = impl_->members;
  }
  if (members.empty()) return;
  if (!detail::kill_trees(members, std::chrono::seconds(3))) {
    std::fprintf(stderr, "[process] some processes of a kill-on-close group survived\n");
    return;
  }
  // Every member tree is gone: forget them, so a reused pid is never a member.
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->members, [&](const detail::Root& m) {
    return std::find_if(members.begin(), members.end(), [&](auto& k) { return k.pid == m.pid && k.start == m.start; }) !=
           members.end();
  });
}

std::size_t signal_session(pid_t sid, int sig) {
  if (sid <= 0) return 0;
  std::vector<pid_t> groups;
  for (const auto& e : detail::scan_proc())
    if (e.sid == sid && !e.dead() && std::find(groups.begin(), groups.end(), e.pgid) == groups.end())
      groups.push_back(e.pgid);
  std::size_t reached = 0;
  for (pid_t g : groups)
    if (g > 0 && ::kill(-g, sig) == 0) ++reached;
  return reached;
}

}  // namespace platform::process
