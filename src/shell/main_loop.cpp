// The main thread's work queue: sync commands and window changes run here, in order.
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "shell/main_loop.hpp"
#include "shell/shell.hpp"

namespace shell {

namespace {
struct Loop {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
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

void post_to_main(std::function<void()> task) {
  auto& l = loop();
  {
    std::lock_guard lock(l.mu);
    l.tasks.push_back(std::move(task));
  }
  l.cv.notify_one();
}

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
      l.cv.wait(lock, [&] { return l.quit || !l.tasks.empty(); });
      if (l.tasks.empty() || l.quit) {
        if (l.quit) break;
      }
      task = std::move(l.tasks.front());
      l.tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[shell] main-thread task failed: %s\n", e.what());
    }
  }
  std::lock_guard lock(l.mu);
  int status = l.status;
  l.quit = false;
  l.status = 0;
  l.tasks.clear();
  return status;
}

void end_main_loop() {
  auto& l = loop();
  std::lock_guard lock(l.mu);
  l.running = false;
}

}  // namespace detail
}  // namespace shell
