// Internal to the shell: driving the main thread's queue.
#pragma once
#include <functional>
#include <memory>

namespace shell::detail {
// A queue of its own on the main thread. The loop takes one task from each
// queue that has any in turn, so a channel's burst of calls holds another
// channel's next call for no more than one task; tasks of one queue run in
// the order posted. Plain posts share one queue of their own.
struct MainLane;
std::shared_ptr<MainLane> make_main_lane();
void post_to_lane(const std::shared_ptr<MainLane>& lane, std::function<void()> task);

// Runs posted tasks on the calling thread until a quit is requested; answers its status.
int run_main_loop();
// Marks the loop as no longer running (after the teardown has run on it).
void end_main_loop();
void request_quit(int status);
}  // namespace shell::detail
