/*
 * Runs the parts of one status call side by side on a small crew of threads. The constructor
 * starts the helpers; round publishes a work function under the mutex and raises a generation
 * counter; each helper, waiting in serve, wakes on the change, runs its part and counts itself
 * off, and the last one lets round return. The destructor sets the stop flag and joins.
 */
#include "git/status_crew.hpp"

#include <git2.h>
#include "platform/git2_on_use.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "core/runtime.hpp"
#include "git/repo.hpp"
#include "git/status.hpp"

namespace git {

StatusTestSettings g_status_testing;

void StatusTestSettings::run_scan_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = scan_hook;
  }
  // Called on a copy with the mutex released, so a hook may itself call set_status_scan_hook
  // without deadlocking.
  if (hook) hook();
}

unsigned spread_threads() {
  unsigned n = std::min(runtime::usable_cpus(), 4u);
  return g_status_testing.always_spread.load() ? std::max(n, 2u) : n;
}

Crew::Crew(const std::string& path, unsigned helpers) {
  if (helpers > 0) places_.emplace();
  try {
    for (unsigned k = 0; k < helpers; ++k) {
      // The string is captured by reference and read on the new thread, so it must stay alive
      // until every helper has opened its repository.
      threads_.emplace_back([this, &path, k] { serve(path, k); });
      if (places_->usable()) places_->pin_helper(threads_.back().native_handle());
    }
  } catch (const std::system_error&) {
    // Fewer helpers: the caller does their share.
  }
}

Crew::~Crew() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  threads_.clear();  // joins
}

void Crew::lend_index(git_repository* repo, git_index* index) {
  std::lock_guard lock(share_mutex_);
  git_repository_set_index(repo, index);
}

void Crew::round(const Work& work, git_repository* own) {
  {
    std::lock_guard lock(mutex_);
    work_ = &work;
    // Counts the threads that really started, which can be fewer than were asked for; counting the
    // request would leave the wait below without an end.
    pending_ = threads_.size();
    ++generation_;
  }
  wake_.notify_all();
  work(0, own);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0; });
  work_ = nullptr;
}

void Crew::serve(const std::string& path, std::size_t k) {
  Repo repo;
  if (auto opened = open_repo(path)) repo = std::move(*opened);
  std::uint64_t seen = 0;
  for (;;) {
    const Work* work = nullptr;
    {
      std::unique_lock lock(mutex_);
      // A helper still opening its repository when the first round begins does not miss it: seen
      // is 0 and the generation already 1, so the wait returns at once.
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) break;
      seen = generation_;
      work = work_;
    }
    try {
      (*work)(k + 1, repo.get());
    } catch (const std::exception&) {
      // What this helper did not finish stays undone, as for a helper without a repository.
    }
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = --pending_ == 0;
    }
    if (last) done_.notify_all();
  }
  std::lock_guard lock(share_mutex_);
  repo.reset();
}

namespace testing {
void set_status_scan_hook(std::function<void()> hook) {
  std::lock_guard lock(g_status_testing.hook_mutex);
  g_status_testing.scan_hook = std::move(hook);
}
void set_status_always_spread(bool always) { g_status_testing.always_spread.store(always); }
void set_status_walk_tracked(bool walk) { g_status_testing.walk_tracked.store(walk); }
int status_walks_answered() { return g_status_testing.walks_answered.load(); }
int status_names_left_to_library() { return g_status_testing.names_left_to_library.load(); }
}  // namespace testing

}  // namespace git
