// A command described once: one reader for its argument record and one body
// that runs with it, bound to the desktop and, when the command table lets a
// remote browser call it, to the remote dispatcher under the table's remote
// name. Both channels read the same record the same way, so they cannot drift.
//
// A body takes the record and, before it, what else it needs:
//   (const R&)                  the record alone;
//   (db::Db&, const R&)         the database; "database is not open" without one;
//   (const Scope&, const R&)    the application state and the caller;
//   (const Scope&, db::Db&, const R&)  both, the database checked as above.
// It answers a Reply, or a Result/Status that reply_of turns into one.
#pragma once
#include <functional>
#include <memory>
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

// The record of a command that takes no arguments. Whatever it is sent reads as
// the empty record (a remote row meets null where `args` is absent), as such
// commands always took it.
struct NoArgs {};
util::strict_json::Read<NoArgs> read_no_args(const util::strict_json::Value& args);

// A record reader as the table check sees it: the record thrown away.
using RecordProbe = std::function<util::strict_json::Read<void>(const util::strict_json::Value&)>;
// The reader bound to a command with bind_command (any form); nullptr for the others.
const RecordProbe* find_record_reader(std::string_view name);

namespace binding {

// What the binders below keep of a command, its record's type erased as soon as
// the record is read: every command then shares one copy of the reading,
// preparing and answering on both channels, and only the two small calls that
// know the record's type are made per command, which keeps the many command
// files quick to compile.
using Record = std::shared_ptr<const void>;
using ReadRecord = std::function<util::strict_json::Read<Record>(const util::strict_json::Value&)>;
// What a body takes before its record.
enum class Takes { Record, Db, Scope, ScopeAndDb };
// Runs the body on a record its reader made; `db` is set when it takes the database.
using RunRecord = std::function<Reply(const Scope&, db::Db* db, const void* record)>;

// Whether the binder binds the table's remote row too, or leaves it to a body of its own.
enum class Remote { Same, OwnBody };

// Whether the record is read from the arguments, or is NoArgs, which reads
// the same whatever the call sends: such a call's arguments are not looked at.
enum class Reads { Args, Nothing };
template <class R>
constexpr Reads reads() {
  return std::is_same_v<R, NoArgs> ? Reads::Nothing : Reads::Args;
}

void bind_now(std::string_view name, ReadRecord read, Takes takes, RunRecord run, Remote remote = Remote::Same,
              Reads reads = Reads::Args);
void bind_blocking(std::string_view name, ReadRecord read, Takes takes, RunRecord run, Remote remote = Remote::Same,
                   Reads reads = Reads::Args);

template <class R>
void delete_record(const void* record) {
  delete static_cast<const R*>(record);
}

template <class Read>
using record_of = typename std::invoke_result_t<Read&, const util::strict_json::Value&>::value_type;

template <class R, class Read>
ReadRecord read_record(Read read) {
  return [read](const util::strict_json::Value& v) -> util::strict_json::Read<Record> {
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r).error());
    // The pointer is made typeless before the shared pointer takes it, so
    // every record shares one kind of ownership block.
    return Record(static_cast<const void*>(new R(std::move(*r))), &delete_record<R>);
  };
}

template <class Out>
Reply as_reply(Out&& out) {
  if constexpr (std::is_same_v<std::decay_t<Out>, Reply>) return std::forward<Out>(out);
  else return reply_of(out);
}

template <class R, class Body>
constexpr Takes takes() {
  if constexpr (std::is_invocable_v<const Body&, const Scope&, db::Db&, const R&>) return Takes::ScopeAndDb;
  else if constexpr (std::is_invocable_v<const Body&, db::Db&, const R&>) return Takes::Db;
  else if constexpr (std::is_invocable_v<const Body&, const Scope&, const R&>) return Takes::Scope;
  else return Takes::Record;
}

template <class R, class Body>
RunRecord run_record(Body body) {
  return [body](const Scope& scope, db::Db* db, const void* record) -> Reply {
    const R& r = *static_cast<const R*>(record);
    constexpr Takes kind = takes<R, Body>();
    if constexpr (kind == Takes::ScopeAndDb) return as_reply(body(scope, *db, r));
    else if constexpr (kind == Takes::Db) return as_reply(body(*db, r));
    else if constexpr (kind == Takes::Scope) return as_reply(body(scope, r));
    else {
      (void)scope;
      (void)db;
      return as_reply(body(r));
    }
  };
}

}  // namespace binding

// Answers on the thread the table gives the command (the caller's, or a runtime task).
template <class Read, class Body>
void bind_command(std::string_view name, Read read, Body body) {
  using R = binding::record_of<Read>;
  binding::bind_now(name, binding::read_record<R>(std::move(read)), binding::takes<R, Body>(),
                    binding::run_record<R>(std::move(body)), binding::Remote::Same, binding::reads<R>());
}

// A command without arguments whose answer never changes: `value`, bound as
// bind_command binds it, its text kept by the dispatcher as the answer's
// writer writes it, so that a caller writing answers in place writes that
// text and no value is made or freed a call. Memory holds the same text, so
// a call whose channel has no earlier call still running is answered on the
// thread that read it.
void bind_fixed_answer(std::string_view name, json value);

// Answers from the blocking pool: the body may block on files, processes or the network.
template <class Read, class Body>
void bind_command_blocking(std::string_view name, Read read, Body body) {
  using R = binding::record_of<Read>;
  binding::bind_blocking(name, binding::read_record<R>(std::move(read)), binding::takes<R, Body>(),
                         binding::run_record<R>(std::move(body)), binding::Remote::Same, binding::reads<R>());
}

// The desktop's command alone, for a remote row meant to differ: that row keeps
// a body of its own (ORVANE_REMOTE_BIND), which says beside it why.
template <class Read, class Body>
void bind_desktop_command(std::string_view name, Read read, Body body) {
  using R = binding::record_of<Read>;
  binding::bind_now(name, binding::read_record<R>(std::move(read)), binding::takes<R, Body>(),
                    binding::run_record<R>(std::move(body)), binding::Remote::OwnBody, binding::reads<R>());
}
// The same from the blocking pool.
template <class Read, class Body>
void bind_desktop_command_blocking(std::string_view name, Read read, Body body) {
  using R = binding::record_of<Read>;
  binding::bind_blocking(name, binding::read_record<R>(std::move(read)), binding::takes<R, Body>(),
                         binding::run_record<R>(std::move(body)), binding::Remote::OwnBody, binding::reads<R>());
}

// The open database, or the answer a body that takes it gives without one; for
// a body that settles something else first (whom the call acts for, whether a
// plugin page may call it at all).
util::Expected<std::shared_ptr<db::Db>, json> open_database(const app::AppState& state);

}  // namespace dispatch
