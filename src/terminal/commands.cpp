// Command bindings of the terminals. Opening and writing may block (a shell to
// start, a full pty), so they answer from the blocking pool.
#include "core/dispatch.hpp"
#include "core/shared_args.hpp"
#include "core/state.hpp"
#include "terminal/terminal.hpp"

namespace terminal {
namespace {

using dispatch::Args;
using dispatch::json;
using dispatch::Reply;

std::optional<Context> context_of(app::AppState& state) {
  if (!state.terminals || !state.terminal_sink) return std::nullopt;
  return Context{state.terminals, state.terminal_sink};
}

// Reads the record and hands it, with the terminal context, to `work` on the blocking pool.
template <class Record, class ReadFn, class Work>
void deferred(dispatch::Context& ctx, const Args& a, dispatch::Deferred d, ReadFn read, Work work) {
  auto record = read(util::strict_json::from_json(a.raw()));
  if (!record) return d.answer(dispatch::error(util::arg_record::message(record.error())));
  auto tctx = context_of(ctx.state);
  if (!tctx) return d.answer(dispatch::error("terminals are not available"));
  dispatch::answer_blocking(std::move(d), [c = std::move(*tctx), r = std::move(*record), work]() -> Reply {
    return dispatch::reply_of(work(c, r));
  });
}

ORVANE_BIND_DEFERRED("terminal_open", [](dispatch::Context& ctx, const Args& a, dispatch::Deferred d) {
  deferred<TerminalOpenArgs>(ctx, a, std::move(d), read_open_args, terminal_open);
});

ORVANE_BIND_DEFERRED("terminal_write", [](dispatch::Context& ctx, const Args& a, dispatch::Deferred d) {
  deferred<TerminalWriteArgs>(ctx, a, std::move(d), read_write_args, terminal_write);
});

ORVANE_BIND("terminal_resize", [](dispatch::Context& ctx, const Args& a) -> Reply {
  auto record = read_resize_args(util::strict_json::from_json(a.raw()));
  if (!record) return dispatch::error(util::arg_record::message(record.error()));
  auto tctx = context_of(ctx.state);
  if (!tctx) return dispatch::error("terminals are not available");
  return dispatch::reply_of(terminal_resize(*tctx, *record));
});

ORVANE_BIND("terminal_close", [](dispatch::Context& ctx, const Args& a) -> Reply {
  auto record = shared_args::read_id_args(util::strict_json::from_json(a.raw()));
  if (!record) return dispatch::error(util::arg_record::message(record.error()));
  auto tctx = context_of(ctx.state);
  if (!tctx) return json(nullptr);
  terminal_close(*tctx, record->id);
  return json(nullptr);
});

// ---- the remote rows ----
// The output reaches every session through the state's sink, as on the desktop.

template <class Read, class Work>
void bind_remote_terminal(std::string_view name, Read read, Work work) {
  dispatch::bind_remote(name, [read, work](app::AppState& s, const dispatch::Caller&,
                                           const util::strict_json::Value& v) -> Reply {
    return dispatch::with_args(read(v), [&](auto& record) -> Reply {
      auto tctx = context_of(s);
      if (!tctx) return dispatch::error("terminals are not available");
      return dispatch::reply_of(work(*tctx, record));
    });
  });
}

[[maybe_unused]] const bool terminal_remote_rows_bound = [] {
  bind_remote_terminal("terminal_open", read_open_args, terminal_open);
  bind_remote_terminal("terminal_write", read_write_args, terminal_write);
  bind_remote_terminal("terminal_resize", read_resize_args, terminal_resize);
  return true;
}();

// Closing what is not open (or when there are no terminals) is no failure.
ORVANE_REMOTE_BIND("terminal_close", [](app::AppState& s, const dispatch::Caller&,
                                        const util::strict_json::Value& v) -> Reply {
  return dispatch::with_args(shared_args::read_id_args(v), [&](shared_args::IdArgs& a) -> Reply {
    if (auto tctx = context_of(s)) terminal_close(*tctx, a.id);
    return json(nullptr);
  });
});

}  // namespace
}  // namespace terminal
