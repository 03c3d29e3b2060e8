#include "core/blocking_pool.hpp"

#include <algorithm>

namespace runtime {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post(std::function<void()> task) { post(plain_, std::move(task)); }

void BlockingPool::post(const std::shared_ptr<BlockingLane>& lane, std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (joined_) return;
  if (lane->max_running != 0) {
    if (lane->admitted >= lane->max_running) {
      lane->held.push_back(std::move(task));
      return;
    }
    ++lane->admitted;
  }
  queue_.push(lane, std::move(task));
  // Every idle thread will take one queued task; a new thread is needed only
  // when the queue holds more than the idle threads can take.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
    return;
  }
  lock.unlock();
  wake_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (closing_) return;
      ++idle_;
      wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
      --idle_;
      continue;
    }
    std::shared_ptr<util::TurnQueue<std::function<void()>>::Lane> from;
    auto task = queue_.pop(&from);
    lock.unlock();
    task();
    // The task's captures go before the lock is taken again: their destructors
    // may post.
    task = nullptr;
    lock.lock();
    // Every lane on this pool is a BlockingLane. A bounded one hands the place
    // of the task that ended to its next held task, which this thread takes
    // in its turn.
    auto* lane = static_cast<BlockingLane*>(from.get());
    if (lane->max_running == 0) continue;
    if (lane->held.empty()) {
      --lane->admitted;
      continue;
    }
    auto next = std::move(lane->held.front());
    lane->held.pop_front();
    queue_.push(std::static_pointer_cast<BlockingLane>(from), std::move(next));
  }
}

void BlockingPool::join() {
  {
    std::lock_guard lock(mutex_);
    if (joined_) return;
    closing_ = true;
  }
  wake_.notify_all();
  // A task still running may start a thread by posting; take threads until
  // none is left.
  for (;;) {
    std::vector<std::thread> taken;
    std::vector<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      if (threads_.empty()) {
        joined_ = true;
        dropped = queue_.take_all();
        return;
      }
      taken.swap(threads_);
    }
    for (auto& t : taken) t.join();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace runtime
