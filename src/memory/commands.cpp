// The seven memory commands, synchronous on the command thread. A failure
// answers the MemoryError object itself, so the front end can branch on its code.
#include "memory/commands.hpp"

#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "memory/review.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"

namespace memory {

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

Read<MemoryClearArgs> read_memory_clear_args(const Value& args) {
  MemoryClearArgs a;
  return ar::finished(
      ar::read_record(args, "MemoryClearArgs", {ar::opt_text("botId", a.bot_id), ar::text("target", a.target)}),
      std::move(a));
}

MemoryResult<MemoryView> memory_view(db::Db& db, const MemoryListArgs& args) {
  MemoryView view;
  const auto bot = args.bot_id ? util::trim_unicode_space(*args.bot_id) : std::string();
  if (!bot.empty()) view.memory = TRY(store::ledger(db, MemoryTarget::Memory, bot));
  view.user = TRY(store::ledger(db, MemoryTarget::User, std::nullopt));
  view.pending = TRY(pending::list_pending(db, args.bot_id));
  return view;
}

MemoryResult<MemoryEntry> memory_add(db::Db& db, const MemoryAddArgs& args) {
  const auto target = TRY(store::parse_memory_target(args.target));
  auto added = TRY(store::add_entry(db, target, args.bot_id, args.content, "user"));
  return std::move(added.entry);
}

MemoryResult<MemoryEntry> memory_update(db::Db& db, const MemoryUpdateArgs& args) {
  return store::update_entry(db, args.id, args.content);
}

MemoryResult<void> memory_remove(db::Db& db, const IdArgs& args) { return store::delete_entry(db, args.id); }

MemoryResult<std::uint64_t> memory_clear(db::Db& db, const MemoryClearArgs& args) {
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

using dispatch::Args;
using dispatch::Context;
using dispatch::Reply;

template <class T>
Reply memory_reply(const MemoryResult<T>& result) {
  if (!result) return std::unexpected(dispatch::json(result.error()));
  if constexpr (std::is_void_v<T>)
    return dispatch::json(nullptr);
  else
    return dispatch::json(*result);
}

// The table has checked the arguments' types; the record readers are the ones
// the remote dispatcher uses, so both read a call the same way.
template <class A, class T>
Reply run_memory_command(Context& ctx, const Args& a, Read<A> (*read)(const Value&),
                         MemoryResult<T> (*body)(db::Db&, const A&)) {
  auto record = read(util::strict_json::from_json(a.raw()));
  if (!record) return dispatch::error(ar::message(record.error()));
  if (!ctx.state.db) return std::unexpected(dispatch::json(memory_error("db", "database is not open")));
  return memory_reply(body(*ctx.state.db, *record));
}

ORVANE_BIND("memory_list", [](Context& ctx, const Args& a) -> Reply {
  return run_memory_command(ctx, a, read_memory_list_args, memory_view);
});
ORVANE_BIND("memory_add", [](Context& ctx, const Args& a) -> Reply {
  return run_memory_command(ctx, a, read_memory_add_args, memory_add);
});
ORVANE_BIND("memory_update", [](Context& ctx, const Args& a) -> Reply {
  return run_memory_command(ctx, a, read_memory_update_args, memory_update);
});
ORVANE_BIND("memory_remove", [](Context& ctx, const Args& a) -> Reply {
  return run_memory_command(ctx, a, shared_args::read_id_args, memory_remove);
});
ORVANE_BIND("memory_clear", [](Context& ctx, const Args& a) -> Reply {
  return run_memory_command(ctx, a, read_memory_clear_args, memory_clear);
});
ORVANE_BIND("memory_pending_approve", [](Context& ctx, const Args& a) -> Reply {
  return run_memory_command(ctx, a, shared_args::read_id_args, memory_pending_approve);
});
ORVANE_BIND("memory_pending_reject", [](Context& ctx, const Args& a) -> Reply {
  return run_memory_command(ctx, a, shared_args::read_id_args, memory_pending_reject);
});

// A review that cannot run still answers an outcome; only its conversion can fail.
Reply review_reply(db::Db* db, const review::MemoryReviewArgs& args) {
  if (!db) return dispatch::json(review::review_outcome("failed", "database is not open"));
  try {
    return dispatch::json(review::memory_review(*db, args));
  } catch (const nlohmann::json::exception& e) {
    return dispatch::error(e.what());
  }
}

// The model call can take a minute per candidate: the review waits on the
// blocking pool, never on a runtime worker.
ORVANE_BIND_DEFERRED("memory_review", [](Context& ctx, const Args& a, dispatch::Deferred d) {
  review::MemoryReviewArgs args{a.str("botId"), a.str("engine"), a.opt_str("providerId"), a.opt_str("model"),
                                a.str("transcript")};
  dispatch::answer_blocking(std::move(d), [db = ctx.state.db, args = std::move(args)]() -> Reply {
    return review_reply(db.get(), args);
  });
});

// ---- the remote rows ----

// The remote channel carries a failure as one text: the error record written
// as compact JSON, or its message alone when the record cannot be written
// (a message that is not UTF-8).
std::string memory_error_text(const MemoryError& e) {
  try {
    return dispatch::json(e).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return e.message;
  }
}

template <class A, class T>
Reply run_remote_memory(app::AppState& s, const Value& v, Read<A> (*read)(const Value&),
                        MemoryResult<T> (*body)(db::Db&, const A&)) {
  auto record = read(v);
  if (!record) return dispatch::invalid_args(record.error());
  if (!s.db) return dispatch::error(memory_error_text(memory_error("db", "database is not open")));
  auto result = body(*s.db, *record);
  if (!result) return dispatch::error(memory_error_text(result.error()));
  return memory_reply(result);
}

ORVANE_REMOTE_BIND("memory_list", [](app::AppState& s, const dispatch::Caller&, const Value& v) -> Reply {
  return run_remote_memory(s, v, read_memory_list_args, memory_view);
});
ORVANE_REMOTE_BIND("memory_add", [](app::AppState& s, const dispatch::Caller&, const Value& v) -> Reply {
  return run_remote_memory(s, v, read_memory_add_args, memory_add);
});
ORVANE_REMOTE_BIND("memory_update", [](app::AppState& s, const dispatch::Caller&, const Value& v) -> Reply {
  return run_remote_memory(s, v, read_memory_update_args, memory_update);
});
ORVANE_REMOTE_BIND("memory_remove", [](app::AppState& s, const dispatch::Caller&, const Value& v) -> Reply {
  return run_remote_memory(s, v, shared_args::read_id_args, memory_remove);
});
ORVANE_REMOTE_BIND("memory_clear", [](app::AppState& s, const dispatch::Caller&, const Value& v) -> Reply {
  return run_remote_memory(s, v, read_memory_clear_args, memory_clear);
});
ORVANE_REMOTE_BIND("memory_pending_approve", [](app::AppState& s, const dispatch::Caller&, const Value& v) -> Reply {
  return run_remote_memory(s, v, shared_args::read_id_args, memory_pending_approve);
});
ORVANE_REMOTE_BIND("memory_pending_reject", [](app::AppState& s, const dispatch::Caller&, const Value& v) -> Reply {
  return run_remote_memory(s, v, shared_args::read_id_args, memory_pending_reject);
});
ORVANE_REMOTE_BIND("memory_review", [](app::AppState& s, const dispatch::Caller&, const Value& v) -> Reply {
  return dispatch::with_args(review::read_memory_review_args(v),
                             [&](review::MemoryReviewArgs& a) { return review_reply(s.db.get(), a); });
});

}  // namespace
}  // namespace commands
}  // namespace memory
