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
// `task` goes ahead of the lane's other tasks, the lane taking its turn after
// the queues waiting: the rest of a run of work that let another queue's task in.
void post_front_to_lane(const std::shared_ptr<MainLane>& lane, std::function<void()> task);
// Whether any queue has a task waiting: read without the loop's lock, so that
// a run of work on the main thread may look between each two of its steps.
bool main_tasks_waiting();
// Whether a quit has been asked for: the loop runs no further task, nor should
// a run of work go on.
bool main_quit_requested();

// Runs posted tasks on the calling thread until a quit is requested; answers its status.
int run_main_loop();
// Marks the loop as no longer running (after the teardown has run on it).
void end_main_loop();
void request_quit(int status);
}  // namespace shell::detail
