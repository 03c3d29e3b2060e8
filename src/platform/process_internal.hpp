// Shared between the spawning half and the tree-killing half of the process
// layer. Not for use outside src/platform/process*.cpp.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform::process {
class KillGroup;
}

namespace platform::process::detail {

// Every kill-on-close group, held weakly, for the application's exit.
void note_live_group(const std::shared_ptr<KillGroup>& group);

// One line of /proc/<pid>/stat: enough to walk a tree and to tell a reused pid
// from the process we met before (same pid, different start time).
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';
  std::uint64_t start = 0;  // clock ticks after boot
  bool dead() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

std::optional<ProcEntry> read_stat(pid_t pid);
std::vector<ProcEntry> scan_proc();

// The pids our own Child objects will reap (taken in with own_child_locked): the
// orphan reaper leaves them alone; everything else that ends up as our zombie is
// reaped by it, but for children in our own process group, which were not
// started by the spawner. A pid leaves the table here.
void disown_child(pid_t pid);
// Locks the ownership table; spawning holds it from clone until the pid is
// entered, so the reaper never sees a fresh child as an orphan.
struct OwnershipLock {
  OwnershipLock();
  ~OwnershipLock();
  OwnershipLock(const OwnershipLock&) = delete;
  OwnershipLock& operator=(const OwnershipLock&) = delete;
};
void own_child_locked(pid_t pid);

// Reaps zombies among our children that nobody owns (orphans reparented to us
// because we are a child subreaper, and Children dropped before they were reaped).
void reap_orphans(const std::vector<ProcEntry>& snapshot);
// Records which of our direct children every current descendant comes from, so
// a descendant whose parent has died stays attributed to its tree.
void record_lineage(const std::vector<ProcEntry>& snapshot);
// Called about once a second by the spawner thread.
void housekeeping_tick();

// Enters a freshly spawned direct child as the root of its own lineage.
void record_root(pid_t pid, std::uint64_t start);

int pidfd_open(pid_t pid);
int pidfd_send_signal(int pidfd, int sig);

struct Root {
  pid_t pid;
  std::uint64_t start;  // its start time, so a reused pid is not taken for it
  bool leader;          // it leads its own process group (every child we spawn does)
};
// SIGKILLs each root's process group and every descendant (following lineage
// for those that left the group or lost their parent), polling every 10 ms
// until none lives or `grace` has passed. True when nothing is left alive.
bool kill_trees(const std::vector<Root>& roots, std::chrono::milliseconds grace);

}  // namespace platform::process::detail
