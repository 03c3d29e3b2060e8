// The fan-out of one hub call: its sub-tasks run on threads the call owns,
// never on the fixed blocking pool the call itself runs on, where a thread
// waiting for tasks queued behind it could stall every other thread.
#pragma once
#include <cstddef>
#include <optional>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include "skills_hub/error.hpp"

namespace skills_hub::workers {

inline HubFailure worker_failed() { return HubFailure::internal("concurrent worker failed"); }

// task(i) for every i below `count`, started in order, each once a permit is
// free, with at most `permits` running at once. The outcomes come back by
// index whatever order they finished in; a task that throws (or whose thread
// cannot start) gives "concurrent worker failed".
template <class T, class Task>
std::vector<Result<T>> run_bounded(std::size_t count, std::ptrdiff_t permits, Task&& task) {
  std::vector<std::optional<Result<T>>> slots(count);
  std::counting_semaphore<> free_permits(permits);
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    free_permits.acquire();
    try {
      threads.emplace_back([&, i] {
        try {
          slots[i].emplace(task(i));
        } catch (...) {
        }
        free_permits.release();
      });
    } catch (...) {
      free_permits.release();
    }
  }
  for (auto& t : threads) t.join();
  std::vector<Result<T>> out;
  out.reserve(count);
  for (auto& slot : slots) out.push_back(slot ? std::move(*slot) : Result<T>(fail(worker_failed())));
  return out;
}

}  // namespace skills_hub::workers
