// The asynchronous runtime: one worker per processor for async commands, engine
// sessions and background tasks, plus a larger blocking pool for files, the
// database and processes. Asio stays out of this header on purpose.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace runtime {

using Task = std::function<void()>;
struct BlockingLane;

// The CPUs this process may run on, which its affinity can make fewer than
// the machine has; more threads than that only take turns.
unsigned usable_cpus();

// Runs on a runtime worker. Tasks are detached; an exception escaping a task is
// written to standard error and swallowed.
void spawn(Task task);
// Runs on the blocking pool.
void spawn_blocking(Task task);
// A queue of one owner's tasks on the blocking pool (a connection's calls),
// which takes its turn with the other queues: one owner's burst holds another
// owner's task for no more than a task of each lane, not for all of the burst.
// With `max_running`, at most that many of its tasks run at once.
std::shared_ptr<BlockingLane> make_blocking_lane(std::size_t max_running = 0);
// Runs on the blocking pool; the lane's tasks start in the order posted.
void spawn_blocking(const std::shared_ptr<BlockingLane>& lane, Task task);
// Runs on a thread of its own, named `name`, which ends with the task;
// shutdown() joins it before the pools' threads. For long work (an engine turn,
// a reader of a child that may run for hours) and for a wait that must not
// hold a pool thread. Its waits end once the exit signal is raised (see
// platform/thread.hpp). Once the runtime has stopped the task is dropped
// unrun, and the answer is false.
bool spawn_thread(std::string_view name, std::move_only_function<void()> task);
// Makes the runtime now rather than at its first use, so that its workers
// start while the caller does other work.
void start();
// Runs on a runtime worker after the delay.
void spawn_after(std::chrono::nanoseconds delay, Task task);
// Once a large piece of work has ended (a pass over the history, a read of a
// large transcript): the memory it freed goes back to the system, on the
// blocking pool. A request made while another still waits there is that one.
void give_back_free_memory();
// Raises the exit signal, waits for queued work to finish and joins every
// thread: the owned ones, the pools', then the process's own facilities'.
// Idempotent.
void shutdown();
// Marks the start of the end (shutdown() does too): from then on stopping()
// is true, and long loops on the pools check it between steps and leave what
// is left for the next start.
void request_stop();
bool stopping();

}  // namespace runtime
