/*
 * Keeps the table of live runs and stops their processes. One map under runs_mutex holds the
 * records by key, and a run may sit under several keys. A look-up hands out a copy whose shared
 * pointers still reach the same child, task and stdin slot, so writes and kills go on after that
 * lock is dropped. A stop collects copies, cuts them to one per pid, raises the cancel flags and
 * kills the processes; task aborts come last. The reader may hold a child's mutex until its exit,
 * so stops only try that lock and otherwise use the group and the pidfd.
 */
#include "engine/run/registry.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/runtime.hpp"

namespace engine {

// The exchange lets just the first call through. The hook is moved out under the mutex but called
// after it is released, so a hook that comes back to this handle cannot deadlock; a task already
// marked finished is not woken.
void TaskHandle::abort() {
  if (aborted_.exchange(true)) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = std::move(on_abort_);
  }
  if (hook && !finished()) hook();
}

bool TaskSlot::set(std::shared_ptr<TaskHandle> task) {
  std::lock_guard lock(mutex_);
  if (task_) return false;
  task_ = std::move(task);
  return true;
}

void TaskSlot::replace(std::shared_ptr<TaskHandle> task) {
  std::lock_guard lock(mutex_);
  task_ = std::move(task);
}

std::shared_ptr<TaskHandle> TaskSlot::get() const {
  std::lock_guard lock(mutex_);
  return task_;
}

ProcessRef::~ProcessRef() {
  // The descriptor is owned here: for_child passes in a duplicate, so closing it leaves the
  // child's own pidfd open.
  if (pidfd_ >= 0) ::close(pidfd_);
}

// A pidfd turns readable when its process ends, and the zero timeout makes this a check that does
// not wait. A negative pidfd counts as exited.
bool ProcessRef::exited() const {
  if (pidfd_ < 0) return true;
  pollfd p{pidfd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void ProcessRef::kill() const {
  if (pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

bool ProcessRef::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (pidfd_ < 0) return true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_, POLLIN, 0};
    // A deadline already past gives a negative count, which poll would take as "wait for ever";
    // the clamp turns it into one immediate check. Fractions are cut: 2.7 ms left waits 2 ms.
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    // After a signal the loop works out the remaining time afresh, so interruptions do not push
    // the wait past the deadline.
    if (errno != EINTR) return false;
  }
}

// Leaves child empty and pid 0, the two things is_placeholder tests, so remove_placeholder can
// drop this record yet spares one that a real run has put in its place.
RunHandles RunHandles::placeholder(std::string run_id) {
  RunHandles h;
  h.run_id = std::move(run_id);
  return h;
}

RunHandles RunHandles::for_child(std::string run_id, platform::process::Child child,
                                 std::shared_ptr<platform::process::KillGroup> group,
                                 std::shared_ptr<reader::StdinSlot> stdin_slot) {
  RunHandles h;
  h.run_id = std::move(run_id);
  h.pid = static_cast<std::uint32_t>(child.pid());
  // The pid and pidfd have to be read before the child is moved into its slot below. The duplicate
  // can be polled and signalled while another thread holds the child's mutex.
  if (child.pidfd() >= 0) h.process = std::make_shared<ProcessRef>(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0));
  h.child = std::make_shared<ChildSlot>();
  h.child->child.emplace(std::move(child));
  h.group = std::move(group);
  h.stdin_slot = std::move(stdin_slot);
  return h;
}

// A destructor's body runs before the members are destroyed, so the mutex and the map are still
// usable while the runs are drained.
Registries::~Registries() { registry::shutdown_kill_all(*this); }

}  // namespace engine

namespace engine::registry {

// The copy stays usable after the entry is erased, but its plain fields are a snapshot: a stdin
// slot bound later by rebind_session_handle does not show in it.
std::optional<RunHandles> get_live_session(Registries& reg, const std::string& key) {
  std::lock_guard lock(reg.runs_mutex);
  auto it = reg.runs.find(key);
  if (it == reg.runs.end()) return std::nullopt;
  return it->second;
}

void insert_live_session(Registries& reg, const std::string& key, RunHandles record) {
  std::lock_guard lock(reg.runs_mutex);
  reg.runs.insert_or_assign(key, std::move(record));
}

bool insert_live_session_if_absent(Registries& reg, const std::string& key, RunHandles record) {
  std::lock_guard lock(reg.runs_mutex);
  return reg.runs.emplace(key, std::move(record)).second;
}

void remove_placeholder(Registries& reg, const std::string& key) {
  std::lock_guard lock(reg.runs_mutex);
  if (auto it = reg.runs.find(key); it != reg.runs.end() && it->second.is_placeholder()) reg.runs.erase(it);
}

// The pid guards against a late clean-up: when the run with pid 410 ends after pid 522 has taken
// the key, the entry of 522 stays.
void remove_live_session_if_current(Registries& reg, const std::string& key, std::uint32_t pid) {
  std::lock_guard lock(reg.runs_mutex);
  if (auto it = reg.runs.find(key); it != reg.runs.end() && it->second.pid == pid) reg.runs.erase(it);
}

void remove_run_entry_if_current(Registries& reg, const std::string& run_id, std::uint32_t pid) {
  std::lock_guard lock(reg.runs_mutex);
  std::erase_if(reg.runs, [&](const auto& e) { return e.second.run_id == run_id && e.second.pid == pid; });
}

// Key "s1" with pid 42 becomes "s1", 0x1f, "ending", 0x1f, "42", so two ending processes of one
// session keep separate entries. The literals stay apart because "\x1fending" would read the "e"
// as a further hex digit.
std::string ending_key(const std::string& key, std::uint32_t pid) {
  return key + "\x1f" + "ending" + "\x1f" + std::to_string(pid);
}

// The keys are gathered first because re-keying inside the loop would disturb the iteration.
// Moving the map node keeps the record itself, run id included, so interrupt_run still finds it
// while the old key is free.
void retire_run(Registries& reg, const std::string& run_id, std::uint32_t pid) {
  std::lock_guard lock(reg.runs_mutex);
  std::vector<std::string> keys;
  for (auto& [key, record] : reg.runs)
    if (record.run_id == run_id && record.pid == pid) keys.push_back(key);
  for (auto& key : keys) {
    auto node = reg.runs.extract(key);
    node.key() = ending_key(key, pid);
    reg.runs.insert(std::move(node));
  }
}

// Takes the question ids only; plan reviews stay. The pending map is shared by the copies of the
// record, so clearing it here empties it for them too, and a second call returns nothing.
std::vector<std::string> take_pending_requests(Registries& reg, const std::string& key) {
  auto record = get_live_session(reg, key);
  if (!record) return {};
  std::lock_guard lock(record->pending_questions->mutex);
  std::vector<std::string> ids;
  for (auto& [id, input] : record->pending_questions->entries) ids.push_back(id);
  record->pending_questions->entries.clear();
  return ids;
}

void rebind_session_handle(Registries& reg, const std::string& key, std::shared_ptr<reader::StdinSlot> handle) {
  std::lock_guard lock(reg.runs_mutex);
  auto it = reg.runs.find(key);
  if (it == reg.runs.end()) return;
  // Each key holds its own copy of the record, so the new slot goes to every entry with this run
  // id, not just the one found.
  auto run_id = it->second.run_id;
  for (auto& [k, record] : reg.runs)
    if (record.run_id == run_id) record.stdin_slot = handle;
}

util::Status write_session_stdin(Registries& reg, const std::string& key, std::string_view line) {
  auto record = get_live_session(reg, key);
  if (!record || !record->stdin_slot) return util::fail("the session is no longer accepting input");
  auto& slot = *record->stdin_slot;
  // Held over the fd check and the whole write, so lines sent through here do not mix on the pipe.
  auto lock = slot.acquire();
  if (slot.fd < 0) return util::fail("the session's stdin is already closed");
  std::string text(line);
  text.push_back('\n');
  if (auto st = reader::write_all(slot.fd, text); !st) return util::fail("write to the session's stdin: " + st.error());
  return {};
}

void close_session_stdin(const std::shared_ptr<reader::StdinSlot>& slot) {
  if (!slot) return;
  // Off the caller's thread: the close waits for a first write still under way.
  runtime::spawn_thread("stdin-close", [slot] { slot->close(); });
}

void write_stdin_line_task(std::shared_ptr<Registries> reg, std::string key, std::string line) {
  runtime::spawn_blocking([reg = std::move(reg), key = std::move(key), line = std::move(line)] {
    (void)write_session_stdin(*reg, key, line);
  });
}

namespace {

// One copy per process id, in ascending order.
std::vector<RunHandles> unique_by_pid(std::vector<RunHandles> runs) {
  // unique drops neighbours only, hence the sort. Being stable, it keeps the first record of a
  // pid: 7a, 3, 7b becomes 3, 7a.
  std::ranges::stable_sort(runs, {}, &RunHandles::pid);
  auto dup = std::ranges::unique(runs, {}, &RunHandles::pid);
  runs.erase(dup.begin(), dup.end());
  return runs;
}

// The first pass at exit: every run's own process is killed at once through its
// pidfd, without waiting and without the child's lock.
void signal_run(const RunHandles& run) {
  if (run.process && !run.process->exited()) run.process->kill();
}

// The second pass, one thread per run: the whole tree (the group's members and
// descendants that left it) is killed and awaited, for at most 3 s.
void await_run(const RunHandles& run, std::chrono::steady_clock::time_point deadline) {
  if (!run.child) return;
  if (run.group) run.group->kill();
  // Only tried: the reader keeps this mutex while it waits for the exit, and blocking on it would
  // ignore the deadline.
  std::unique_lock lock(run.child->mutex, std::try_to_lock);
  if (lock.owns_lock() && run.child->child) {
    kill_process_tree(*run.child->child);
    return;
  }
  lock = {};
  // The reader holds the child and reaps it; the pidfd tells when it is gone.
  if (run.process) run.process->wait_until(deadline);
}

void stop_one(const RunHandles& run) {
  if (!run.child) return;
  std::unique_lock lock(run.child->mutex, std::try_to_lock);
  if (lock.owns_lock()) {
    if (!run.child->child) return;
    // A status with a value means the child has ended and nothing is killed; an error or an empty
    // status goes on to the kill.
    auto status = run.child->child->try_wait();
    if (status && status->has_value()) return;
    if (run.group) run.group->kill();
    kill_process_tree(*run.child->child);
    (void)run.child->child->signal(SIGKILL);
    return;
  }
  // Busy: the reader waits for the exit while holding the child. Its group and
  // pidfd still reach exactly this process tree.
  if (run.process && run.process->exited()) return;
  if (run.group) run.group->kill();
  // This limit is per run, and stop_matching stops runs one after another, so two busy ones can
  // take 6 s here.
  if (run.process) run.process->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(3));
}

// The weak pointer keeps a waiting timer from holding the registry alive; if it is gone, only the
// abort happens.
void delayed_abort_task(std::weak_ptr<Registries> weak, std::string run_id, std::shared_ptr<TaskHandle> task,
                        std::uint32_t pid, std::chrono::nanoseconds delay) {
  runtime::spawn_after(delay, [weak = std::move(weak), run_id = std::move(run_id), task = std::move(task), pid] {
    task->abort();
    if (auto reg = weak.lock()) remove_run_entry_if_current(*reg, run_id, pid);
  });
}

std::vector<RunHandles> drain(Registries& reg) {
  std::map<std::string, RunHandles> taken;
  {
    std::lock_guard lock(reg.runs_mutex);
    // Emptying the table in one swap means the kills run without runs_mutex, so a task may remove
    // its own entry meanwhile without blocking.
    taken.swap(reg.runs);
  }
  std::vector<RunHandles> runs;
  for (auto& [k, v] : taken) runs.push_back(std::move(v));
  return unique_by_pid(std::move(runs));
}

void kill_all(Registries& reg, bool abort_tasks) {
  auto runs = drain(reg);
  if (runs.empty()) return;
  for (auto& run : runs) {
    run.cancel->exchange(true);
    signal_run(run);
  }
  // One deadline for the pidfd waits of all runs: ten busy runs share 3 s instead of adding up to
  // 30.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> waiters;
  waiters.reserve(runs.size());
  // The threads refer to elements of runs, which must not be resized before the joins below.
  for (auto& run : runs)
    if (run.child) waiters.emplace_back([&run, deadline] { await_run(run, deadline); });
  for (auto& t : waiters) t.join();
  if (abort_tasks)
    for (auto& run : runs)
      if (auto task = run.task->get()) task->abort();
}

// Stops every registered process whose entry `matches` (its key, its record).
template <class Match>
bool stop_matching(const std::shared_ptr<Registries>& reg, Match matches) {
  // Matches are copied under the lock and stopped after it. True means that a run was found, not
  // that its process has ended.
  std::vector<RunHandles> found;
  {
    std::lock_guard lock(reg->runs_mutex);
    for (auto& [k, record] : reg->runs) {
      if (!matches(k, record)) continue;
      if (std::ranges::any_of(found, [&](const RunHandles& f) { return f.pid == record.pid; })) continue;
      found.push_back(record);
    }
  }
  found = unique_by_pid(std::move(found));
  for (auto& run : found) {
    run.cancel->exchange(true);
    stop_one(run);
  }
  // Starts once every stop above is done. The tasks get abort_delay to finish by themselves before
  // they are aborted and their entries removed.
  for (auto& run : found)
    if (auto task = run.task->get()) delayed_abort_task(reg, run.run_id, task, run.pid, reg->abort_delay);
  return !found.empty();
}

}  // namespace

bool stop_run(const std::shared_ptr<Registries>& reg, const std::string& key) {
  return stop_matching(reg, [&](const std::string& k, const RunHandles& r) { return k == key || r.run_id == key; });
}

bool interrupt_run(const std::shared_ptr<Registries>& reg, const std::string& run_id) {
  return stop_matching(reg, [&](const std::string&, const RunHandles& r) { return r.run_id == run_id; });
}

void kill_all_children(Registries& reg) { kill_all(reg, true); }
// The task hooks are not run on this path, which the registry's destructor takes.
void shutdown_kill_all(Registries& reg) { kill_all(reg, false); }

}  // namespace engine::registry

namespace engine {

// Blocks until the stop has run on the pool. An exception there travels through the promise and
// comes back as a failed status. Success does not tell whether a run was found, as stop_run's
// answer is dropped.
util::Status interrupt_session(const std::shared_ptr<Registries>& reg, const std::string& id) {
  auto promise = std::make_shared<std::promise<void>>();
  auto done = promise->get_future();
  runtime::spawn_blocking([reg, id, promise] {
    try {
      registry::stop_run(reg, id);
      promise->set_value();
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    done.get();
  } catch (const std::future_error& e) {
    return util::fail(e.what());
  } catch (const std::exception& e) {
    return util::fail(e.what());
  }
  return {};
}

}  // namespace engine
