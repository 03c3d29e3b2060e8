// The threads one git_status call spreads its work over, shared by the scan
// (status.cpp) and the line counts (line_counts.cpp), and the settings tests
// steer both with. Internal to git/: not part of its interface.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu_places.hpp"

struct git_repository;
struct git_index;

namespace git {

// Below these, a thread costs more than the share of the work it takes.
constexpr std::size_t kSpreadScanEntries = 4096;
constexpr std::size_t kSpreadCountFiles = 256;

// What the git::testing calls set and read.
struct StatusTestSettings {
  std::atomic<bool> always_spread{false};
  std::atomic<bool> walk_tracked{true};
  std::atomic<int> walks_answered{0};
  std::atomic<int> names_left_to_library{0};
  std::mutex hook_mutex;
  std::function<void()> scan_hook;

  void run_scan_hook();
};

extern StatusTestSettings g_status_testing;

// The threads a call may spread its work over, itself included.
unsigned spread_threads();

// The other threads of one git_status call, each with a repository of its
// own, opened while the caller reads the index. The scan's helpers are lent
// the caller's index rather than each reading the file again: reading a
// large index is hashing the file and allocating every entry, which a helper
// did over again beside the caller and which held back its share of the
// scan as long. The index is only read while it is shared
// (lookups, and the snapshots the library's iterators take under an atomic
// count), nothing refreshes it from disk, and what the library writes into it
// when it changes hands (its owner) is written under share_mutex_: by a
// helper taking it, and by each helper's repository as it is freed, all
// before the caller frees its own. Work is handed out in rounds, each run once
// by every helper and ended when all have finished it; the helpers end with
// the crew. While it lives, the caller and each helper are held to CPUs of
// their own (where the caller may use more than one), so that the helpers do
// not take turns with the caller on its CPU while the machine is busy.
class Crew {
 public:
  using Work = std::function<void(std::size_t helper, git_repository* repo)>;

  Crew(const std::string& path, unsigned helpers);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Makes `index` (the caller's) the index of a helper's repository.
  void lend_index(git_repository* repo, git_index* index);

  // Runs work(0, own) on the caller and work(k, repo) on every helper k (1 to
  // size()), repo being null where the helper could not open the repository;
  // answers once all have finished.
  void round(const Work& work, git_repository* own);

 private:
  void serve(const std::string& path, std::size_t k);

  std::mutex mutex_, share_mutex_;
  std::condition_variable wake_, done_;
  const Work* work_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t pending_ = 0;
  bool stop_ = false;
  std::optional<platform::CpuPlaces> places_;  // the caller's set back once the helpers have ended
  std::vector<std::jthread> threads_;          // last: joined before the rest goes
};

}  // namespace git
