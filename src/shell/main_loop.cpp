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

void run_on_main(const std::function<void()>& task) {
  if (on_main_thread()) {
    task();
    return;
  }
  std::promise<void> done;
  post_to_main([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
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
      std::fprintf(stderr, "[shell] main-thread task failed: %s\n", e.what());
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
