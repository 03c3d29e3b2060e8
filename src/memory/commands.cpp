// The memory commands: seven synchronous on the command thread, the review on
// the blocking pool.
#include "memory/commands.hpp"

#include <nlohmann/json.hpp>

#include "core/bind_command.hpp"
#include "core/state.hpp"
#include "memory/review.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"

namespace memory {

// A view without a bot writes "memory" as null rather than leaving it out, and "pending" is an
// array even when nothing waits, so a reader finds the same three members each time.
void to_json(nlohmann::ordered_json& out, const MemoryView& v) {
  out = nlohmann::ordered_json::object();
  out["memory"] = util::json_or_null<nlohmann::ordered_json>(v.memory);
  out["user"] = v.user;
  out["pending"] = nlohmann::ordered_json::array();
  for (const auto& w : v.pending) out["pending"].push_back(w);
}

namespace commands {

namespace ar = util::arg_record;

Read<MemoryListArgs> read_memory_list_args(const Value& args) {
  MemoryListArgs a;
  return ar::finished(ar::read_record(args, "MemoryListArgs", {ar::opt_text("botId", a.bot_id)}), std::move(a));
}

// The target is read as plain text and interpreted later in memory_add, so an unknown target fails
// as a memory error from the command, not as an argument error.
Read<MemoryAddArgs> read_memory_add_args(const Value& args) {
  MemoryAddArgs a;
  return ar::finished(ar::read_record(args, "MemoryAddArgs",
                                      {ar::opt_text("botId", a.bot_id), ar::text("target", a.target),
                                       ar::text("content", a.content)}),
                      std::move(a));
}

Read<MemoryUpdateArgs> read_memory_update_args(const Value& args) {
  MemoryUpdateArgs a;
  return ar::finished(
      ar::read_record(args, "MemoryUpdateArgs", {ar::text("id", a.id), ar::text("content", a.content)}),
      std::move(a));
}

// A clear names a target and perhaps a bot, never an entry id; as with an add, the target's text
// is interpreted by the command itself.
Read<MemoryClearArgs> read_memory_clear_args(const Value& args) {
  MemoryClearArgs a;
  return ar::finished(
      ar::read_record(args, "MemoryClearArgs", {ar::opt_text("botId", a.bot_id), ar::text("target", a.target)}),
      std::move(a));
}

// Each TRY returns at the first failure, so the caller gets the whole view or an error, never a
// part of it.
MemoryResult<MemoryView> memory_view(db::Db& db, const MemoryListArgs& args) {
  MemoryView view;
  // A missing id and one of nothing but spaces are handled alike: "  " trims to an empty text, the
  // bot's ledger is not read and `memory` stays unset.
  const auto bot = args.bot_id ? util::trim_unicode_space(*args.bot_id) : std::string();
  if (!bot.empty()) view.memory = TRY(store::ledger(db, MemoryTarget::Memory, bot));
  view.user = TRY(store::ledger(db, MemoryTarget::User, std::nullopt));
  view.pending = TRY(pending::list_pending(db, args.bot_id));
  return view;
}

MemoryResult<MemoryEntry> memory_add(db::Db& db, const MemoryAddArgs& args) {
  // Parsed before the store is asked to write, so an unknown target changes nothing.
  const auto target = TRY(store::parse_memory_target(args.target));
  auto added = TRY(store::add_entry(db, target, args.bot_id, args.content, "user"));
  // The store's result is a wrapper around the entry; the page receives the entry alone.
  return std::move(added.entry);
}

MemoryResult<MemoryEntry> memory_update(db::Db& db, const MemoryUpdateArgs& args) {
  return store::update_entry(db, args.id, args.content);
}

MemoryResult<void> memory_remove(db::Db& db, const IdArgs& args) { return store::delete_entry(db, args.id); }

MemoryResult<std::uint64_t> memory_clear(db::Db& db, const MemoryClearArgs& args) {
  // As in memory_add, a target that does not parse returns here, before anything is deleted.
  const auto target = TRY(store::parse_memory_target(args.target));
  return store::delete_target_entries(db, target, args.bot_id);
}

MemoryResult<WriteOutcome> memory_pending_approve(db::Db& db, const IdArgs& args) {
  return pending::apply_queued_op(db, args.id);
}

MemoryResult<PendingWrite> memory_pending_reject(db::Db& db, const IdArgs& args) {
  return pending::reject_pending(db, args.id);
}

namespace {

using dispatch::Reply;

// A paired device's page takes a failure as one text: the error record written
// as compact JSON, or its message alone when the record cannot be written (a
// message that is not UTF-8). The desktop's page takes the record itself, so
// it can branch on the code.
Reply memory_failure(const dispatch::Caller& caller, const MemoryError& e) {
  if (caller.kind != dispatch::Caller::Kind::RemoteDevice) return std::unexpected(dispatch::json(e));
  try {
    // The strict handler is what makes a message that is not UTF-8 throw, and so reach the
    // fallback below; a replacing handler would never get there.
    return dispatch::error(dispatch::json(e).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict));
  } catch (const nlohmann::json::exception&) {
    return dispatch::error(e.message);
  }
}

// Wraps a typed command body as a dispatch handler. The reader and the body share the type A, so
// pairing a command with the wrong reader does not compile. The body never sees a closed database
// and need not know who is calling, since failures are shaped here for the caller.
template <class A, class T>
void bind_memory_command(std::string_view name, Read<A> (*read)(const Value&),
                         MemoryResult<T> (*body)(db::Db&, const A&)) {
  dispatch::bind_command(name, read, [body](const dispatch::Scope& s, const A& args) -> Reply {
    // Tested on each call, not at binding, because the commands are bound during static
    // initialization.
    if (!s.state.db) return memory_failure(s.caller, memory_error("db", app::kDatabaseNotOpen));
    auto result = body(*s.state.db, args);
    if (!result) return memory_failure(s.caller, result.error());
    // A body that returns nothing has no value to convert, so its success is answered as JSON
    // null.
    if constexpr (std::is_void_v<T>)
      return dispatch::json(nullptr);
    else
      return dispatch::json(*result);
  });
}

// A review that cannot run still answers an outcome; only its conversion can fail.
Reply review_reply(db::Db* db, const review::MemoryReviewArgs& args) {
  // Unlike the other commands, a database that is not open is no error here: the page gets an
  // ordinary outcome marked "failed".
  if (!db) return dispatch::json(review::review_outcome("failed", app::kDatabaseNotOpen));
  try {
    return dispatch::json(review::memory_review(*db, args));
  } catch (const nlohmann::json::exception& e) {
    return dispatch::error(e.what());
  }
}

// The variable exists for its initializer, which binds the commands during static initialization.
// A command added to this unit is unknown to the dispatcher until it has a line here.
[[maybe_unused]] const bool memory_commands_bound = [] {
  bind_memory_command("memory_list", read_memory_list_args, memory_view);
  bind_memory_command("memory_add", read_memory_add_args, memory_add);
  bind_memory_command("memory_update", read_memory_update_args, memory_update);
  bind_memory_command("memory_remove", shared_args::read_id_args, memory_remove);
  bind_memory_command("memory_clear", read_memory_clear_args, memory_clear);
  bind_memory_command("memory_pending_approve", shared_args::read_id_args, memory_pending_approve);
  bind_memory_command("memory_pending_reject", shared_args::read_id_args, memory_pending_reject);
  // The model call can take a minute per candidate: the review waits on the
  // blocking pool, never on a runtime worker.
  dispatch::bind_command_blocking("memory_review", review::read_memory_review_args,
                                  [](const dispatch::Scope& s, const review::MemoryReviewArgs& args) {
                                    // The pointer does not own the database, which must stay open
                                    // until the review returns on its pool thread.
                                    return review_reply(s.state.db.get(), args);
                                  });
  return true;
}();

}  // namespace
}  // namespace commands
}  // namespace memory
