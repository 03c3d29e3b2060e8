// The main thread's work queues: sync commands and window changes run here,
// each queue in order, the queues in turn.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/main_loop.hpp"
#include "shell/shell.hpp"
#include "util/turn_queue.hpp"
#include "util/diag.hpp"

namespace shell {

namespace detail {
struct MainLane : util::TurnQueue<std::function<void()>>::Lane {};
}  // namespace detail

namespace {
struct Loop {
  std::mutex mu;
  std::condition_variable cv;
  util::TurnQueue<std::function<void()>> turns;
  std::shared_ptr<detail::MainLane> plain = std::make_shared<detail::MainLane>();
  bool quit = false;
  int status = 0;
  std::thread::id main_id;
  bool running = false;
};
Loop& loop() {
  static Loop* l = new Loop();  // outlives every thread that may still post
  return *l;
}
}  // namespace

void post_to_main(std::function<void()> task) { detail::post_to_lane(loop().plain, std::move(task)); }

bool on_main_thread() {
  auto& l = loop();
  std::lock_guard lock(l.mu);
  return l.running && l.main_id == std::this_thread::get_id();
}

namespace detail {

std::shared_ptr<MainLane> make_main_lane() { return std::make_shared<MainLane>(); }

void post_to_lane(const std::shared_ptr<MainLane>& lane, std::function<void()> task) {
  auto& l = loop();
  {
    std::lock_guard lock(l.mu);
    l.turns.push(lane, std::move(task));
  }
  l.cv.notify_one();
}

namespace {

void report_failed_main_task(const std::exception& e) {
  diag::error(diag::Component::shell, "main-thread task failed: {}", e.what());
}

struct MainBatch {
  std::shared_ptr<MainLane> lane;
  std::vector<std::function<void()>> tasks;
  std::size_t next = 0;
  void (*begin)() = nullptr;
  void (*end)() = nullptr;
};

void run_main_batch(const std::shared_ptr<MainBatch>& batch) {
  if (batch->begin) batch->begin();
  while (batch->next < batch->tasks.size()) {
    {
      // Let go of the task's captures before the next runs, as the loop does.
      auto task = std::move(batch->tasks[batch->next++]);
      try {
        task();
      } catch (const std::exception& e) {
        report_failed_main_task(e);
      }
    }
    if (batch->next == batch->tasks.size()) break;
    auto& l = loop();
    std::lock_guard lock(l.mu);
    // Once a quit is asked for, the loop runs no further task: nor does a batch.
    if (l.quit) break;
    if (!l.turns.others_waiting(batch->lane)) continue;
    l.turns.push_front(batch->lane, [batch] { run_main_batch(batch); });
    break;
  }
  if (batch->end) batch->end();
}

}  // namespace

void post_batch_to_lane(const std::shared_ptr<MainLane>& lane, std::vector<std::function<void()>> tasks,
                        void (*begin)(), void (*end)()) {
  if (tasks.empty()) return;
  auto batch = std::make_shared<MainBatch>(MainBatch{lane, std::move(tasks), 0, begin, end});
  post_to_lane(lane, [batch] { run_main_batch(batch); });
}

void request_quit(int status) {
  auto& l = loop();
  {
    std::lock_guard lock(l.mu);
    if (!l.quit) l.status = status;
    l.quit = true;
  }
  l.cv.notify_all();
}

int run_main_loop() {
  auto& l = loop();
  {
    std::lock_guard lock(l.mu);
    l.main_id = std::this_thread::get_id();
    l.running = true;
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(l.mu);
      l.cv.wait(lock, [&] { return l.quit || !l.turns.empty(); });
      if (l.quit) break;
      task = l.turns.pop();
    }
    try {
      task();
    } catch (const std::exception& e) {
      report_failed_main_task(e);
    }
  }
  std::vector<std::function<void()>> dropped;
  std::lock_guard lock(l.mu);
  int status = l.status;
  l.quit = false;
  l.status = 0;
  dropped = l.turns.take_all();
  return status;
}

void end_main_loop() {
  auto& l = loop();
  std::lock_guard lock(l.mu);
  l.running = false;
}

}  // namespace detail
}  // namespace shell
