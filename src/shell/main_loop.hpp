// Internal to the shell: driving the main thread's queue.
#pragma once
#include <functional>
#include <memory>
#include <vector>

namespace shell::detail {
// A queue of its own on the main thread. The loop takes one task from each
// queue that has any in turn, so a channel's burst of calls holds another
// channel's next call for no more than one task; tasks of one queue run in
// the order posted. Plain posts share one queue of their own.
struct MainLane;
std::shared_ptr<MainLane> make_main_lane();
void post_to_lane(const std::shared_ptr<MainLane>& lane, std::function<void()> task);
// Tasks of one lane handed over at once, one wake-up for all of them, run in
// order. Should another queue have a task waiting between two of them, the
// rest wait for this lane's next turn, still ahead of its later tasks: a
// batch holds another queue's next task for no more than one of its own.
// `begin` and `end`, when given, run on the main thread around each turn
// the batch takes.
void post_batch_to_lane(const std::shared_ptr<MainLane>& lane, std::vector<std::function<void()>> tasks,
                        void (*begin)() = nullptr, void (*end)() = nullptr);

// Runs posted tasks on the calling thread until a quit is requested; answers its status.
int run_main_loop();
// Marks the loop as no longer running (after the teardown has run on it).
void end_main_loop();
void request_quit(int status);
}  // namespace shell::detail
