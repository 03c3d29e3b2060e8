#pragma once

namespace lib {
// The whole program: start-up, either MCP server mode or the desktop, and exit.
// Answers the process exit status.
int run(int argc, char** argv);
}  // namespace lib
