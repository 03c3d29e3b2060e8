#include "core/runtime.hpp"

#include "core/blocking_pool.hpp"
#include "platform/allocator.hpp"
#include "platform/exit_signal.hpp"
#include "platform/thread.hpp"
#include "util/diag.hpp"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace runtime {

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    if (int n = CPU_COUNT(&set); n > 0) return unsigned(n);
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  // Threads start as work arrives: start-up posts little, and a pool started
  // full spent start-up time and memory on threads nothing used yet.
  BlockingPool blocking{std::max(16u, 4 * std::max(1u, std::thread::hardware_concurrency()))};

  // The workers are started by a thread of their own: on the caller, a score
  // of thread starts held back whatever made it create the runtime (the
  // opening of app.db at start-up). Work posted meanwhile waits in the queue.
  std::thread starter;

  Runtime()
      : starter([this] {
          unsigned n = std::max(2u, usable_cpus());
          for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { io.run(); });
        }) {}
  platform::ThreadSet own;

  void stop() {
    // First: what they do may still post to the pools.
    own.join_all();
    guard.reset();
    io.stop();
    if (starter.joinable()) starter.join();
    for (auto& t : workers)
      if (t.joinable()) t.join();
    workers.clear();
    blocking.join();
    // Last: what ran on the pools may have needed them (the child spawner).
    platform::join_process_threads();
  }
};

std::mutex g_mutex;
Runtime* g_runtime = nullptr;
bool g_stopped = false;
std::atomic<bool> g_stopping{false};

Runtime* instance() {
  std::lock_guard lock(g_mutex);
  if (!g_runtime && !g_stopped) g_runtime = new Runtime();  // lives for the process
  return g_runtime;
}

template <class F>
auto guarded(F task) {
  return [task = std::move(task)]() mutable {
    try {
      task();
    } catch (const std::exception& e) {
      diag::error(diag::Component::runtime, "task failed: {}", e.what());
    } catch (...) {
      diag::error(diag::Component::runtime, "task failed");
    }
  };
}

}  // namespace

void spawn(Task task) {
  if (auto* rt = instance()) boost::asio::post(rt->io, guarded(std::move(task)));
}

void spawn_blocking(Task task) {
  if (auto* rt = instance()) rt->blocking.post(guarded(std::move(task)));
}

std::shared_ptr<BlockingLane> make_blocking_lane(std::size_t max_running) {
  auto lane = std::make_shared<BlockingLane>();
  lane->max_running = max_running;
  return lane;
}

void spawn_blocking(const std::shared_ptr<BlockingLane>& lane, Task task) {
  if (auto* rt = instance()) rt->blocking.post(lane, guarded(std::move(task)));
}

bool spawn_thread(std::string_view name, std::move_only_function<void()> task) {
  auto* rt = instance();
  if (!rt) return false;
  return rt->own.start(name, guarded(std::move(task)));
}

void start() { (void)instance(); }

void spawn_after(std::chrono::nanoseconds delay, Task task) {
  auto* rt = instance();
  if (!rt) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(rt->io, delay);
  timer->async_wait([timer, task = guarded(std::move(task))](const boost::system::error_code& ec) mutable {
    if (!ec) task();
  });
}

void give_back_free_memory() {
  static std::atomic<bool> waiting{false};
  if (waiting.exchange(true)) return;
  spawn_blocking([] {
    // Cleared first: what is freed while the pages go back asks again.
    waiting.store(false);
    // Nothing is worth giving back once the process ends, and a trim that
    // walks the heap while exit tears the process down has crashed it.
    if (stopping()) return;
    platform::allocator::return_free_memory();
  });
}

void request_stop() { g_stopping.store(true); }
bool stopping() { return g_stopping.load(std::memory_order_relaxed); }

void shutdown() {
  g_stopping.store(true);
  // Every owned thread ends through it; an exit that did not pass through the
  // teardown (a start-up that failed early) has not raised it yet.
  platform::exit_signal::raise();
  Runtime* rt = nullptr;
  {
    std::lock_guard lock(g_mutex);
    rt = g_runtime;
    g_stopped = true;
  }
  if (rt) rt->stop();
}

}  // namespace runtime
