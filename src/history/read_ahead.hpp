// Work on items 0, 1, 2, ... done by threads of their own a bounded way ahead
// of the one thread that takes the results in order: what the scan and the
// index pass read from the transcripts, while their writer writes.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace history {

template <typename T>
class OrderedReadAhead {
 public:
  // `build(i)` makes item i's result, on one of `threads` threads (none: on
  // the taker's own, when taken); at most `window` results wait untaken.
  OrderedReadAhead(std::size_t count, unsigned threads, std::size_t window, std::function<T(std::size_t)> build)
      : build_(std::move(build)), window_(window), results_(count), ready_(count, 0) {
    for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }
  ~OrderedReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (auto& w : workers_) w.join();
  }
  OrderedReadAhead(const OrderedReadAhead&) = delete;
  OrderedReadAhead& operator=(const OrderedReadAhead&) = delete;

  // Item i's result; called for i = 0, 1, 2, ... in order.
  T take(std::size_t i) {
    if (workers_.empty()) return build_(i);
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [&] { return ready_[i] != 0; });
    T out = std::move(*results_[i]);
    results_[i].reset();
    taken_ = i + 1;
    room_.notify_all();
    return out;
  }

 private:
  void work() {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return stop_ || next_ >= results_.size() || next_ < taken_ + window_; });
        if (stop_ || next_ >= results_.size()) return;
        i = next_++;
      }
      T result = build_(i);
      {
        std::lock_guard lock(mutex_);
        results_[i] = std::move(result);
        ready_[i] = 1;
      }
      ready_cv_.notify_all();
    }
  }

  std::function<T(std::size_t)> build_;
  const std::size_t window_;
  std::mutex mutex_;
  std::condition_variable ready_cv_, room_;
  std::vector<std::optional<T>> results_;
  std::vector<char> ready_;
  std::size_t next_ = 0, taken_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace history
