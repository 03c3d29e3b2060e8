// Command bindings of the session list and metadata, and the archive.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "history/args.hpp"
#include "history/scanner.hpp"
#include "history/sessions.hpp"

namespace history {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Reply;

template <class T>
Reply answer(const util::Result<T>& result) {
  return dispatch::json_reply_of(result);
}
Reply answer(const util::Status& status) { return dispatch::reply_of(status); }

ORVANE_BIND("rescan_sessions", [](Context& ctx, const Args&) -> Reply {
  scanner::trigger_scan(ctx.state.db, ctx.state.emitter);
  return dispatch::json(nullptr);
});

ORVANE_BIND("list_sessions", [](Context& ctx, const Args&) -> Reply {
  auto sessions = list_sessions(ctx.state);
  if (!sessions) return dispatch::error(sessions.error());
  return std::move(*sessions);
});

ORVANE_BIND("pin_session", [](Context& ctx, const Args& a) -> Reply {
  return answer(pin_session(ctx.state, a.str("engine"), a.str("sessionId"), a.boolean("pinned")));
});

ORVANE_BIND("rename_session", [](Context& ctx, const Args& a) -> Reply {
  return answer(rename_session(ctx.state, a.str("engine"), a.str("sessionId"), a.str("title")));
});

ORVANE_BIND("remember_session_model", [](Context& ctx, const Args& a) -> Reply {
  return answer(remember_session_model(ctx.state, a.str("engine"), a.str("sessionId"), a.str("model")));
});

ORVANE_BIND("remember_session_effort", [](Context& ctx, const Args& a) -> Reply {
  return answer(remember_session_effort(ctx.state, a.str("engine"), a.str("sessionId"), a.str("effort")));
});

ORVANE_BIND("remember_session_provider", [](Context& ctx, const Args& a) -> Reply {
  return answer(remember_session_provider(ctx.state, a.str("engine"), a.str("sessionId"), a.str("providerId")));
});

ORVANE_BIND("archive_session", [](Context& ctx, const Args& a) -> Reply {
  auto session = session_meta_from_json(a.value("session"));
  if (!session) return dispatch::error("invalid args `session` for command `archive_session`: " + session.error());
  return answer(archive_session(ctx.state, *session));
});

ORVANE_BIND("restore_session", [](Context& ctx, const Args& a) -> Reply {
  return answer(restore_session(ctx.state, a.str("engine"), a.str("sessionId")));
});

ORVANE_BIND("list_archived_sessions", [](Context& ctx, const Args&) -> Reply {
  auto sessions = list_archived_sessions(ctx.state);
  if (!sessions) return dispatch::error(sessions.error());
  dispatch::json out = dispatch::json::array();
  for (const auto& s : *sessions) out.push_back(s);
  return out;
});

// ---- the remote rows ----

using RemoteArgs = util::strict_json::Value;
using dispatch::Caller;

ORVANE_REMOTE_BIND("list_sessions", [](app::AppState& s, const Caller&, const RemoteArgs&) -> Reply {
  auto sessions = list_sessions(s);
  if (!sessions) return dispatch::error(sessions.error());
  return std::move(*sessions);
});
ORVANE_REMOTE_BIND("list_archived_sessions", [](app::AppState& s, const Caller&, const RemoteArgs&) -> Reply {
  auto sessions = list_archived_sessions(s);
  if (!sessions) return dispatch::error(sessions.error());
  dispatch::json out = dispatch::json::array();
  for (const auto& m : *sessions) out.push_back(m);
  return out;
});
ORVANE_REMOTE_BIND("archive_session", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_archive_session_args(v),
                             [&](ArchiveSessionArgs& a) { return answer(archive_session(s, a.session)); });
});
ORVANE_REMOTE_BIND("restore_session", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_engine_session_args(v), [&](EngineSessionArgs& a) {
    return answer(restore_session(s, a.engine, a.session_id));
  });
});
ORVANE_REMOTE_BIND("pin_session", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_pin_session_args(v), [&](PinSessionArgs& a) {
    return answer(pin_session(s, a.engine, a.session_id, a.pinned));
  });
});
ORVANE_REMOTE_BIND("rename_session", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_rename_session_args(v), [&](RenameSessionArgs& a) {
    return answer(rename_session(s, a.engine, a.session_id, a.title));
  });
});
ORVANE_REMOTE_BIND("remember_session_model", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_remember_model_args(v), [&](RememberModelArgs& a) {
    return answer(remember_session_model(s, a.engine, a.session_id, a.model));
  });
});
ORVANE_REMOTE_BIND("remember_session_effort", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_remember_effort_args(v), [&](RememberEffortArgs& a) {
    return answer(remember_session_effort(s, a.engine, a.session_id, a.effort));
  });
});
ORVANE_REMOTE_BIND("remember_session_provider", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_remember_provider_args(v), [&](RememberProviderArgs& a) {
    return answer(remember_session_provider(s, a.engine, a.session_id, a.provider_id));
  });
});
ORVANE_REMOTE_BIND("rescan_sessions", [](app::AppState& s, const Caller&, const RemoteArgs&) -> Reply {
  scanner::trigger_scan(s.db, s.emitter);
  return dispatch::json(nullptr);
});
}  // namespace
}  // namespace history
