// A command described once: one reader for its argument record and one body
// that runs with it, bound to the desktop and, when the command table lets a
// remote browser call it, to the remote dispatcher under the table's remote
// name. Both channels read the same record the same way, so they cannot drift.
//
// A body takes the record and, before it, what else it needs:
//   (const R&)                  the record alone;
//   (db::Db&, const R&)         the database; "database is not open" without one;
//   (const Scope&, const R&)    the application state and the caller.
// It answers a Reply, or a Result/Status that reply_of turns into one.
#pragma once
#include <functional>
#include <future>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "util/strict_json.hpp"

namespace dispatch {

struct Scope {
  app::AppState& state;
  const Caller& caller;
};

// A record reader as the table check sees it: the record thrown away.
using RecordProbe = std::function<util::strict_json::Read<void>(const util::strict_json::Value&)>;
// The reader bound to a command with bind_command (any form); nullptr for the others.
const RecordProbe* find_record_reader(std::string_view name);

namespace binding {

// The desktop's message for a record its reader refused, in the table check's words.
Reply desktop_invalid_args(std::string_view command, const util::strict_json::Error& error);
// Keeps the command's reader for find_record_reader; returns the remote name ("" when none).
std::string_view register_reader(std::string_view name, RecordProbe probe);
// The desktop arguments as the reader's value.
util::strict_json::Value record_value(const Args& args);

template <class Out>
Reply as_reply(Out&& out) {
  if constexpr (std::is_same_v<std::decay_t<Out>, Reply>) return std::forward<Out>(out);
  else return reply_of(out);
}

// The body with what it takes, ready to run anywhere: the database is taken
// (or found missing) now, on the thread that admitted the call.
template <class Body, class R>
std::expected<std::function<Reply()>, json> prepare(const Body& body, app::AppState& state, const Caller& caller,
                                                    R record) {
  if constexpr (std::is_invocable_v<const Body&, db::Db&, const R&>) {
    auto db = state.db;
    if (!db) return std::unexpected(json("database is not open"));
    return [body, db, r = std::move(record)] { return as_reply(body(*db, r)); };
  } else if constexpr (std::is_invocable_v<const Body&, const Scope&, const R&>) {
    return [body, &state, caller, r = std::move(record)] { return as_reply(body(Scope{state, caller}, r)); };
  } else {
    return [body, r = std::move(record)] { return as_reply(body(r)); };
  }
}

template <class Read>
void keep_reader(std::string_view name, Read read, auto bind_remote_row) {
  auto remote = register_reader(name, [read](const util::strict_json::Value& v) -> util::strict_json::Read<void> {
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r).error());
    return {};
  });
  if (!remote.empty()) bind_remote(remote, bind_remote_row);
}

// Either channel's run: read, prepare, then `run` the prepared work.
template <class Read, class Body, class Invalid, class Run>
auto read_and_run(Read& read, const Body& body, app::AppState& state, const Caller& caller,
                  const util::strict_json::Value& v, Invalid invalid, Run run) {
  auto record = read(v);
  if (!record) return run(Reply(invalid(record.error())));
  auto work = prepare(body, state, caller, std::move(*record));
  if (!work) return run(Reply(std::unexpected(std::move(work).error())));
  return run(std::move(*work));
}

}  // namespace binding

// Answers on the thread the table gives the command (the caller's, or a runtime task).
template <class Read, class Body>
void bind_command(std::string_view name, Read read, Body body) {
  auto now = [](auto outcome) -> Reply {
    if constexpr (std::is_same_v<decltype(outcome), Reply>) return outcome;
    else return outcome();
  };
  // Qualified: the name's type would bring std::bind in by argument-dependent lookup.
  dispatch::bind(name, [read, body, name, now](Context& ctx, const Args& a) -> Reply {
    auto invalid = [name](const auto& e) { return binding::desktop_invalid_args(name, e); };
    return binding::read_and_run(read, body, ctx.state, ctx.caller, binding::record_value(a), invalid, now);
  });
  binding::keep_reader(name, read, [read, body, now](app::AppState& s, const Caller& c,
                                                     const util::strict_json::Value& v) -> Reply {
    return binding::read_and_run(read, body, s, c, v, invalid_args, now);
  });
}

// Answers from the blocking pool: the body may block on files, processes or the network.
template <class Read, class Body>
void bind_command_blocking(std::string_view name, Read read, Body body) {
  bind_deferred(name, [read, body, name](Context& ctx, const Args& a, Deferred d) {
    auto invalid = [name](const auto& e) { return binding::desktop_invalid_args(name, e); };
    binding::read_and_run(read, body, ctx.state, ctx.caller, binding::record_value(a), invalid,
                          [&d](auto outcome) {
                            if constexpr (std::is_same_v<decltype(outcome), Reply>) d.answer(std::move(outcome));
                            else answer_blocking(std::move(d), std::move(outcome));
                          });
  });
  // The remote dispatcher already runs its rows on the blocking pool.
  binding::keep_reader(name, read, [read, body](app::AppState& s, const Caller& c,
                                                const util::strict_json::Value& v) -> Reply {
    return binding::read_and_run(read, body, s, c, v, invalid_args, [](auto outcome) -> Reply {
      if constexpr (std::is_same_v<decltype(outcome), Reply>) return outcome;
      else return outcome();
    });
  });
}

}  // namespace dispatch
