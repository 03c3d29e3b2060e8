#pragma once
#include "app/dispatch.hpp"

namespace lib {
// The whole program: start-up, either MCP server mode or the desktop, and exit.
// Answers the process exit status.
int run(int argc, char** argv);
// The shell's entry into the dispatcher (dispatch::invoke).
bool invoke_handler(app::AppState& state, dispatch::Invocation invocation, dispatch::Responder responder);
}  // namespace lib
