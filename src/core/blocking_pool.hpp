// A pool of threads for blocking work that starts a thread only when a task
// finds every running thread busy, up to a fixed maximum. A process that never
// blocks much pays for the threads it uses, not for the whole pool at start-up;
// under load it runs as many tasks at once as a pool started full would.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/turn_queue.hpp"

namespace runtime {

// One owner's queue on the pool (a connection's calls): the pool takes the
// queues' tasks in turn, so one owner's burst does not hold another's work
// behind all of it.
struct BlockingLane : util::TurnQueue<std::function<void()>>::Lane {
  // At most this many of the lane's tasks run at once (0: no bound but the
  // pool's): an owner's burst then takes no more of the processors than the
  // bound, whatever threads the pool has for work that blocks.
  std::size_t max_running = 0;

 private:
  friend class BlockingPool;
  std::size_t admitted = 0;                     // queued on the pool or running
  std::deque<std::function<void()>> held;       // beyond the bound, in order
};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues the task, first in first out. Tasks posted once join() has
  // returned are dropped, as no thread is left to run them.
  void post(std::function<void()> task);
  // Queues the task at the end of `lane`, whose tasks run in order, taking
  // their turns with the other lanes' and with plain posts.
  void post(const std::shared_ptr<BlockingLane>& lane, std::function<void()> task);
  // Runs every queued task, those that queued tasks post included, then joins
  // every thread. Idempotent.
  void join();

  std::size_t thread_count() const;
  // Threads waiting for a task.
  std::size_t idle_count() const;
  std::size_t max_threads() const { return max_threads_; }

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  util::TurnQueue<std::function<void()>> queue_;
  const std::shared_ptr<BlockingLane> plain_ = std::make_shared<BlockingLane>();
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool closing_ = false;
  bool joined_ = false;
};

}  // namespace runtime
