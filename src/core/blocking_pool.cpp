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
    task = admitted(lane, std::move(task));
  }
  enqueue(lock, lane, std::move(task));
}

std::function<void()> BlockingPool::admitted(const std::shared_ptr<BlockingLane>& lane, std::function<void()> task) {
  return [this, lane, task = std::move(task)]() mutable {
    struct Done {
      BlockingPool* pool;
      const std::shared_ptr<BlockingLane>& lane;
      std::function<void()>& task;
      ~Done() {
        // The task's captures go first: their destructors may post.
        task = nullptr;
        std::unique_lock lock(pool->mutex_);
        if (lane->held.empty()) {
          --lane->admitted;
          return;
        }
        auto next = std::move(lane->held.front());
        lane->held.pop_front();
        pool->enqueue(lock, lane, pool->admitted(lane, std::move(next)));
      }
    } done{this, lane, task};
    task();
  };
}

void BlockingPool::enqueue(std::unique_lock<std::mutex>& lock, const std::shared_ptr<BlockingLane>& lane,
                           std::function<void()> task) {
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
    auto task = queue_.pop();
    lock.unlock();
    task();
    // The task's captures go before the lock is taken again: their destructors
    // may post.
    task = nullptr;
    lock.lock();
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
