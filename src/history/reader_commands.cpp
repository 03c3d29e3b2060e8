// Command bindings of the message search, session pages (local and remote) and
// accepted internal frames. Each reads files or runs longer statements, so each answers from the
// blocking pool.
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "history/accepted_frames.hpp"
#include "history/args.hpp"
#include "history/message_search.hpp"
#include "history/pages.hpp"
#include "history/remote.hpp"

namespace history {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Deferred;
using dispatch::Reply;

ORVANE_BIND_DEFERRED("search_messages", [](Context& ctx, const Args& a, Deferred d) {
  auto db = ctx.state.db;
  if (!db) return d.answer(dispatch::error("database is not open"));
  auto u32 = [&a](std::string_view key) {
    return a.has(key) ? std::optional(static_cast<std::uint32_t>(a.unsigned_integer(key))) : std::nullopt;
  };
  dispatch::answer_blocking(std::move(d),
                            [db, text = a.str("query"), limit = u32("limit"), offset = u32("offset")]() -> Reply {
                              auto page = search::query(*db, text, limit, offset);
                              search::release_when_idle(db);
                              if (!page) return dispatch::error(page.error());
                              return dispatch::json(*page);
                            });
});

ORVANE_BIND_DEFERRED("load_session_page", [](Context& ctx, const Args& a, Deferred d) {
  auto db = ctx.state.db;
  if (!db) return d.answer(dispatch::error("database is not open"));
  std::optional<std::uint64_t> limit;
  if (a.has("limit")) limit = a.unsigned_integer("limit");
  dispatch::answer_blocking(std::move(d), [db, engine = a.str("engine"), id = a.str("sessionId"), limit,
                                           before = a.opt_integer("beforeSeq")]() -> Reply {
    auto page = reader::read_session_page(*db, engine, id, limit, before);
    if (!page) return dispatch::error(page.error());
    return dispatch::json(*page);
  });
});

// The remote transport waits on a child for up to its time limit, so the
// whole of both remote commands runs on the blocking pool too.
reader::RemoteSessionKey remote_key(const Args& a) {
  return {a.str("workspacePath"), a.str("engine"), a.str("sessionId"), a.str("remotePath")};
}

ORVANE_BIND_DEFERRED("load_remote_session_page", [](Context& ctx, const Args& a, Deferred d) {
  auto db = ctx.state.db;
  if (!db) return d.answer(dispatch::error("database is not open"));
  std::optional<std::uint64_t> limit;
  if (a.has("limit")) limit = a.unsigned_integer("limit");
  dispatch::answer_blocking(std::move(d), [db, key = remote_key(a), limit, before = a.opt_integer("beforeSeq")]() -> Reply {
    auto page = reader::load_remote_session_page(*db, key, limit, before);
    if (!page) return dispatch::error(page.error());
    return dispatch::json(*page);
  });
});

ORVANE_BIND_DEFERRED("delete_remote_session", [](Context& ctx, const Args& a, Deferred d) {
  auto db = ctx.state.db;
  if (!db) return d.answer(dispatch::error("database is not open"));
  dispatch::answer_blocking(std::move(d), [db, key = remote_key(a)]() -> Reply {
    auto done = reader::delete_remote_session(*db, key);
    if (!done) return dispatch::error(done.error());
    return dispatch::json(nullptr);
  });
});

ORVANE_BIND_DEFERRED("record_accepted_internal_frame", [](Context& ctx, const Args& a, Deferred d) {
  // A clone of the state (its members are shared): the scan the step may start outlives the command.
  dispatch::answer_blocking(std::move(d), [state = ctx.state, engine = a.str("engine"), id = a.str("sessionId"),
                                           workspace = a.str("workspacePath"), frame = a.str("frame")]() mutable -> Reply {
    auto done = reader::record_accepted_internal_frame(state, engine, id, workspace, frame);
    if (!done) return dispatch::error(done.error());
    return dispatch::json(nullptr);
  });
});

// ---- the remote rows ----

using RemoteArgs = util::strict_json::Value;
using dispatch::Caller;

struct AcceptedFrameArgs {
  std::string engine;
  std::string session_id;
  std::string frame;
  std::string workspace_path;
};
Read<AcceptedFrameArgs> read_accepted_frame_args(const Value& v) {
  namespace ar = util::arg_record;
  AcceptedFrameArgs a;
  return ar::finished(ar::read_record(v, "RecordAcceptedFrameArgs",
                                      {ar::text("engine", a.engine), ar::text("sessionId", a.session_id),
                                       ar::text("frame", a.frame), ar::text("workspacePath", a.workspace_path)}),
                      std::move(a));
}

ORVANE_REMOTE_BIND("search_messages", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_search_messages_args(v), [&](SearchMessagesArgs& a) -> Reply {
    if (!s.db) return dispatch::error("database is not open");
    auto page = search::query(*s.db, a.query, a.limit, a.offset);
    search::release_when_idle(s.db);
    if (!page) return dispatch::error(page.error());
    return dispatch::json(*page);
  });
});
ORVANE_REMOTE_BIND("load_session_page", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_load_session_page_args(v), [&](LoadSessionPageArgs& a) -> Reply {
    if (!s.db) return dispatch::error("database is not open");
    auto page = reader::read_session_page(*s.db, a.engine, a.session_id, a.limit, a.before_seq);
    if (!page) return dispatch::error(page.error());
    return dispatch::json(*page);
  });
});
ORVANE_REMOTE_BIND("load_remote_session_page", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_load_remote_session_page_args(v), [&](LoadRemoteSessionPageArgs& a) -> Reply {
    if (!s.db) return dispatch::error("database is not open");
    auto page = reader::load_remote_session_page(*s.db, {a.workspace_path, a.engine, a.session_id, a.remote_path},
                                                 a.limit, a.before_seq);
    if (!page) return dispatch::error(page.error());
    return dispatch::json(*page);
  });
});
ORVANE_REMOTE_BIND("delete_remote_session", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_delete_remote_session_args(v), [&](DeleteRemoteSessionArgs& a) -> Reply {
    if (!s.db) return dispatch::error("database is not open");
    auto done = reader::delete_remote_session(*s.db, {a.workspace_path, a.engine, a.session_id, a.remote_path});
    if (!done) return dispatch::error(done.error());
    return dispatch::json(nullptr);
  });
});
ORVANE_REMOTE_BIND("record_accepted_internal_frame", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_accepted_frame_args(v), [&](AcceptedFrameArgs& a) -> Reply {
    app::AppState state = s;
    auto done = reader::record_accepted_internal_frame(state, a.engine, a.session_id, a.workspace_path, a.frame);
    if (!done) return dispatch::error(done.error());
    return dispatch::json(nullptr);
  });
});

}  // namespace
}  // namespace history
