// The main thread's work queues: sync commands and window changes run here,
// each queue in order, the queues in turn.
#include <atomic>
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
// Adds nothing to the queue's Lane. Being a named type of its own lets the header declare it
// forward without including the turn queue.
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
  // Mirrors of turns.size() and quit, for looks that take no lock.
  std::atomic<std::size_t> waiting{0};
  std::atomic<bool> quit_asked{false};
  // Both this and running are guarded by mu, and the id counts only while running is true.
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
    // Stored under the lock so that the mirror changes in the same order as the queue; outside it,
    // an older size could overwrite a newer one. Relaxed is enough, as the task itself is handed
    // over through the mutex.
    l.waiting.store(l.turns.size(), std::memory_order_relaxed);
  }
  l.cv.notify_one();
}

namespace {
void report_failed_main_task(const std::exception& e) {
  diag::error(diag::Component::shell, "main-thread task failed: {}", e.what());
}
}  // namespace

void post_front_to_lane(const std::shared_ptr<MainLane>& lane, std::function<void()> task) {
  auto& l = loop();
  {
    std::lock_guard lock(l.mu);
    l.turns.push_front(lane, std::move(task));
    l.waiting.store(l.turns.size(), std::memory_order_relaxed);
  }
  l.cv.notify_one();
}

bool main_tasks_waiting() { return loop().waiting.load(std::memory_order_relaxed) > 0; }

bool main_quit_requested() { return loop().quit_asked.load(std::memory_order_relaxed); }

void request_quit(int status) {
  auto& l = loop();
  {
    std::lock_guard lock(l.mu);
    // The first request's status stands: request_quit(1) followed by request_quit(0) ends the loop
    // with 1.
    if (!l.quit) l.status = status;
    l.quit = true;
    l.quit_asked.store(true, std::memory_order_relaxed);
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
      // Quit is looked at before the queue, so tasks still waiting are dropped, not run. A quit
      // asked for before the loop started ends it here at once.
      if (l.quit) break;
      task = l.turns.pop();
      l.waiting.store(l.turns.size(), std::memory_order_relaxed);
    }
    try {
      // Runs without the lock, since a task may itself post or ask to quit, and both take the
      // mutex.
      task();
    } catch (const std::exception& e) {
      report_failed_main_task(e);
    }
  }
  // Declared before the lock so that it is destroyed after the unlock: what a dropped task holds
  // may post from its destructor, which would deadlock on the mutex.
  std::vector<std::function<void()>> dropped;
  std::lock_guard lock(l.mu);
  int status = l.status;
  // Reset so that a later run starts fresh. running stays true, so on_main_thread still holds
  // during the teardown until end_main_loop.
  l.quit = false;
  l.quit_asked.store(false, std::memory_order_relaxed);
  l.status = 0;
  dropped = l.turns.take_all();
  l.waiting.store(0, std::memory_order_relaxed);
  return status;
}

void end_main_loop() {
  auto& l = loop();
  std::lock_guard lock(l.mu);
  l.running = false;
}

}  // namespace detail
}  // namespace shell
