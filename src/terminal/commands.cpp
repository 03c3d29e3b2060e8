// Command bindings of the terminals, one reader and one body for the desktop
// and the remote dispatcher. Opening and writing may block (a shell to start, a
// full pty), so they answer from the blocking pool. The output reaches every
// session through the state's sink.
#include "core/bind_command.hpp"
#include "core/state.hpp"
#include "core/shared_args.hpp"
#include "terminal/terminal.hpp"

namespace terminal {
namespace {

using dispatch::Reply;
using dispatch::Scope;

std::optional<Context> context_of(app::AppState& state) {
  if (!state.terminals || !state.terminal_sink) return std::nullopt;
  return Context{state.terminals, state.terminal_sink};
}

// The work with the terminal context, when there are terminals.
template <class Record, class Work>
auto with_terminals(Work work) {
  return [work](const Scope& s, const Record& r) -> Reply {
    auto tctx = context_of(s.state);
    if (!tctx) return dispatch::error("terminals are not available");
    return dispatch::reply_of(work(*tctx, r));
  };
}

[[maybe_unused]] const bool terminal_commands_bound = [] {
  dispatch::bind_command_blocking("terminal_open", read_open_args, with_terminals<TerminalOpenArgs>(terminal_open));
  dispatch::bind_command_blocking("terminal_write", read_write_args,
                                  with_terminals<TerminalWriteArgs>(terminal_write));
  dispatch::bind_command("terminal_resize", read_resize_args, with_terminals<TerminalResizeArgs>(terminal_resize));
  // Closing what is not open (or when there are no terminals) is no failure.
  dispatch::bind_command("terminal_close", shared_args::read_id_args, [](const Scope& s, const shared_args::IdArgs& a) -> Reply {
    if (auto tctx = context_of(s.state)) terminal_close(*tctx, a.id);
    return dispatch::json(nullptr);
  });
  return true;
}();

}  // namespace
}  // namespace terminal
