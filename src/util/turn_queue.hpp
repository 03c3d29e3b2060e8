// Queues of tasks that take turns: the taker gets one task from each queue
// that has any, in the order the queues first had work, so one owner's burst
// holds another owner's next task for no more than one task. Tasks of one
// queue come out in the order pushed. Not synchronised: the owner's lock
// guards it.
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

namespace util {

template <class Task>
class TurnQueue {
 public:
  struct Lane {
    std::deque<Task> tasks;
    bool in_turns = false;
  };

  void push(const std::shared_ptr<Lane>& lane, Task task) {
    lane->tasks.push_back(std::move(task));
    queued(lane);
  }

  // `task` goes ahead of the other tasks of its queue (the rest of one it
  // interrupted), the queue taking its turn as after push.
  void push_front(const std::shared_ptr<Lane>& lane, Task task) {
    lane->tasks.push_front(std::move(task));
    queued(lane);
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // The next task in turn, and in `from` its queue; the queue must not be empty.
  Task pop(std::shared_ptr<Lane>* from = nullptr) {
    auto lane = std::move(turns_.front());
    turns_.pop_front();
    if (from) *from = lane;
    Task task = std::move(lane->tasks.front());
    lane->tasks.pop_front();
    --size_;
    // Its next task waits for every other queue's turn.
    if (lane->tasks.empty()) lane->in_turns = false;
    else turns_.push_back(std::move(lane));
    return task;
  }

  // Every queued task, taken out, so that the caller can let them go outside
  // its lock (their captures' destructors may post).
  std::vector<Task> take_all() {
    std::vector<Task> all;
    all.reserve(size_);
    for (auto& lane : turns_) {
      for (auto& task : lane->tasks) all.push_back(std::move(task));
      lane->tasks.clear();
      lane->in_turns = false;
    }
    turns_.clear();
    size_ = 0;
    return all;
  }

 private:
  // A task joined `lane`: the lane takes its turn after those waiting.
  void queued(const std::shared_ptr<Lane>& lane) {
    ++size_;
    if (lane->in_turns) return;
    lane->in_turns = true;
    turns_.push_back(lane);
  }

  std::deque<std::shared_ptr<Lane>> turns_;
  std::size_t size_ = 0;
};

}  // namespace util
