// A process-wide lock that remembers a holder that left by an exception: later
// takers are refused instead of working on state that may be half-changed.
#pragma once
#include <exception>
#include <mutex>
#include <string>

#include "util/result.hpp"

namespace util {

class PoisonLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {
      other.owner_ = nullptr;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

   private:
    friend class PoisonLock;
    Guard(PoisonLock& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PoisonLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Blocks until the lock is free; fails when an earlier holder failed inside.
  util::Result<Guard> acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) return util::fail("poisoned lock: another task failed inside");
    return Guard(*this, std::move(lock));
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // only touched with mutex_ held
};

}  // namespace util
