// Internal to the shell: driving the main thread's queue.
#pragma once

namespace shell::detail {
// Runs posted tasks on the calling thread until a quit is requested; answers its status.
int run_main_loop();
// Marks the loop as no longer running (after the teardown has run on it).
void end_main_loop();
void request_quit(int status);
}  // namespace shell::detail
