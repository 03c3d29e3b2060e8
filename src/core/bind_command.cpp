#include "core/bind_command.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/command_table.hpp"
#include "core/dispatch_memory.hpp"
#include "core/state.hpp"
#include "util/arg_record.hpp"
#include "util/diag.hpp"
#include "util/json_text.hpp"
#include "util/result.hpp"

namespace dispatch {

namespace {
// Filled during static initialisation, before main; read-only afterwards.
// A place for each row of the table, at the row's position: a map by name
// made a node and a copy of the name for each command before main.
std::vector<RecordProbe>& record_readers() {
  static std::vector<RecordProbe> readers(command_table().size());
  return readers;
}

RecordProbe* reader_slot(const CommandSpec& spec) { return &record_readers()[&spec - command_table().data()]; }
}  // namespace

const RecordProbe* find_record_reader(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return nullptr;
  const RecordProbe* probe = reader_slot(*spec);
  return *probe ? probe : nullptr;
}

util::strict_json::Read<NoArgs> read_no_args(const util::strict_json::Value&) {
  // Read through the record reader, so a check of the fields a command reads sees none.
  static const util::strict_json::Value empty = [] {
    util::strict_json::Value v;
    v.kind = util::strict_json::Value::Kind::Object;
    return v;
  }();
  if (auto read = util::arg_record::read_record(empty, "NoArgs", {}); !read) return std::unexpected(read.error());
  return NoArgs{};
}

void bind_fixed_answer(std::string_view name, json value) {
  std::string text;
  util::append_json(text, value);
  auto shared = std::make_shared<const std::string>(text);
  keep_answer_text(name, std::move(text));
  // The reader holds the text for the process, as the dispatcher holds its
  // rows: what it gives owns none of it, so that a call answered from it
  // counts no references on the thread that read it.
  bind_memory_reader(name, [shared](MemoryClock::time_point) {
    return std::shared_ptr<const std::string>(std::shared_ptr<const void>(), shared.get());
  });
  bind_command(name, read_no_args, [value = std::move(value)](const NoArgs&) { return Reply(value); });
}

util::Expected<std::shared_ptr<db::Db>, json> open_database(const app::AppState& state) {
  if (!state.db) return std::unexpected(json(app::kDatabaseNotOpen));
  return state.db;
}

namespace binding {
namespace {

// The desktop's message for a record its reader refused, in the table check's words.
Reply desktop_invalid_args(std::string_view command, const util::strict_json::Error& error) {
  auto message = util::arg_record::message(error);
  if (error.path.empty() || error.path.front() == '[') return dispatch::error(std::move(message));
  auto key = std::string_view(error.path).substr(0, error.path.find_first_of(".["));
  return dispatch::error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, message));
}

// The row a command's reader goes in: one that has none yet.
const CommandSpec& row_for_reader(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  if (!spec || *reader_slot(*spec)) {
    diag::error(diag::Component::dispatch, "command {} has no row or a second reader", name);
    std::abort();
  }
  return *spec;
}

// Keeps the command's reader for find_record_reader; the remote name ("" when none).
// `read` is the bound command's own, which lives as long as the process.
std::string_view register_reader(const CommandSpec& spec, const ReadRecord& read) {
  // By address: a copy of the reader was one more allocation a command before main.
  *reader_slot(spec) = [read = &read](const util::strict_json::Value& v) -> util::strict_json::Read<void> {
    auto r = (*read)(v);
    if (!r) return std::unexpected(std::move(r).error());
    return {};
  };
  return spec.remote_name;
}

util::strict_json::Value record_value(const json& args) { return util::strict_json::from_json(args); }

struct Bound {
  std::string_view name;
  ReadRecord read;
  Takes takes;
  RunRecord run;
  Reads reads;
};

// Every bound command's reader and body, at its row's place, an address that
// does not move: the handlers hold a plain pointer, which std::function keeps
// in place, where a shared owner took an allocation of its own for each
// handler before main. Never destroyed, so that no handler outlives what it
// points at, in whatever order the tables go at exit.
const Bound& keep_bound(const CommandSpec& spec, Bound bound) {
  static auto* all = new std::vector<Bound>(command_table().size());
  Bound& slot = (*all)[static_cast<std::size_t>(&spec - command_table().data())];
  slot = std::move(bound);
  return slot;
}

// The record of every call whose command reads nothing: held by no one, so
// handing it on counts no reference.
const NoArgs kNoArgs{};
Record no_args_record() { return Record(Record(), &kNoArgs); }

// The call's record: read from the desktop's arguments, converted for the
// reader first, unless the command reads nothing.
util::strict_json::Read<Record> read_desktop_record(const Bound& bound, const json& args) {
  if (bound.reads == Reads::Nothing) return no_args_record();
  return bound.read(record_value(args));
}

util::strict_json::Read<Record> read_remote_record(const Bound& bound, const util::strict_json::Value& args) {
  if (bound.reads == Reads::Nothing) return no_args_record();
  return bound.read(args);
}

bool takes_db(Takes takes) { return takes == Takes::Db || takes == Takes::ScopeAndDb; }

// The body run here and now, with what it takes: the database is taken (or
// found missing) first.
Reply run_here(const Bound& bound, app::AppState& state, const Caller& caller, const void* record) {
  if (!takes_db(bound.takes)) return bound.run(Scope{state, caller}, nullptr, record);
  auto open = open_database(state);
  if (!open) return std::unexpected(std::move(open).error());
  return bound.run(Scope{state, caller}, open->get(), record);
}

// The body with what it takes, ready to run anywhere: the database is taken
// (or found missing) now, on the thread that admitted the call.
util::Expected<std::function<Reply()>, json> prepare(const Bound* bound, app::AppState& state, const Caller& caller,
                                                    Record record) {
  std::shared_ptr<db::Db> db;
  if (takes_db(bound->takes)) {
    auto open = open_database(state);
    if (!open) return std::unexpected(std::move(open).error());
    db = std::move(*open);
  }
  return [bound, &state, caller, db = std::move(db), r = std::move(record)] {
    return bound->run(Scope{state, caller}, db.get(), r.get());
  };
}

// The remote dispatcher's answer, on the thread it runs its rows on.
Reply remote_now(const Bound& bound, app::AppState& state, const Caller& caller, const util::strict_json::Value& v) {
  auto record = read_remote_record(bound, v);
  if (!record) return invalid_args(record.error());
  return run_here(bound, state, caller, record->get());
}

}  // namespace

void bind_now(std::string_view name, ReadRecord read, Takes takes, RunRecord run, Remote remote_row, Reads reads) {
  const CommandSpec& spec = row_for_reader(name);
  const Bound* bound = &keep_bound(spec, Bound{name, std::move(read), takes, std::move(run), reads});
  auto remote = register_reader(spec, bound->read);
  // Qualified: an unqualified call would find std::bind through the name's type.
  // Answered where it is called, the body runs on the record in place: no
  // work is packaged to run later.
  dispatch::bind(name, [bound](Context& ctx, const json& a) -> Reply {
    auto record = read_desktop_record(*bound, a);
    if (!record) return desktop_invalid_args(bound->name, record.error());
    return run_here(*bound, ctx.state, ctx.caller, record->get());
  });
  if (remote.empty() || remote_row == Remote::OwnBody) return;
  bind_remote(remote, [bound](app::AppState& s, const Caller& c, const util::strict_json::Value& v) -> Reply {
    return remote_now(*bound, s, c, v);
  });
}

void bind_blocking(std::string_view name, ReadRecord read, Takes takes, RunRecord run, Remote remote_row,
                   Reads reads) {
  const CommandSpec& spec = row_for_reader(name);
  const Bound* bound = &keep_bound(spec, Bound{name, std::move(read), takes, std::move(run), reads});
  auto remote = register_reader(spec, bound->read);
  bind_deferred(name, [bound](Context& ctx, const json& a, Deferred d) {
    auto record = read_desktop_record(*bound, a);
    if (!record) return d.answer(desktop_invalid_args(bound->name, record.error()));
    auto work = prepare(bound, ctx.state, ctx.caller, std::move(*record));
    if (!work) return d.answer(Reply(std::unexpected(std::move(work).error())));
    answer_blocking(std::move(d), std::move(*work));
  });
  if (remote.empty() || remote_row == Remote::OwnBody) return;
  // The remote dispatcher already runs its rows on the blocking pool.
  bind_remote(remote, [bound](app::AppState& s, const Caller& c, const util::strict_json::Value& v) -> Reply {
    return remote_now(*bound, s, c, v);
  });
}

}  // namespace binding
}  // namespace dispatch
