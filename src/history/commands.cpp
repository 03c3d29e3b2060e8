// Command bindings of the workspace registry, the session list and metadata, and the archive.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "files/args.hpp"
#include "history/args.hpp"
#include "history/scanner.hpp"
#include "history/sessions.hpp"
#include "history/workspaces.hpp"
#include "plugins/access.hpp"

namespace history {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Reply;

template <class T>
Reply answer(const util::Result<T>& result) {
  if (!result) return dispatch::error(result.error());
  nlohmann::ordered_json out = *result;
  return dispatch::json(std::move(out));
}

Reply answer(const util::Status& status) {
  if (!status) return dispatch::error(status.error());
  return dispatch::json(nullptr);
}

Reply no_db() { return dispatch::error("database is not open"); }

ORVANE_BIND("rescan_sessions", [](Context& ctx, const Args&) -> Reply {
  scanner::trigger_scan(ctx.state.db, ctx.state.emitter);
  return dispatch::json(nullptr);
});

ORVANE_BIND("workspace_metadata", [](Context& ctx, const Args& a) -> Reply {
  // A plugin page may only ask with its own rights, never another plugin's.
  auto plugin_id = plugins::acting_plugin(ctx.caller, a.str("pluginId"));
  if (!plugin_id) return dispatch::error(plugin_id.error());
  if (!ctx.state.db) return no_db();
  return answer(workspace_metadata(*ctx.state.db, *plugin_id, a.str("workspacePath")));
});

// The listing reads every row and every meta: on the blocking pool, so the
// main thread goes on with other channels' calls meanwhile.
ORVANE_BIND_DEFERRED("list_workspaces", [](Context& ctx, const Args&, dispatch::Deferred d) {
  auto db = ctx.state.db;
  dispatch::answer_blocking(std::move(d), [db]() -> Reply {
    if (!db) return no_db();
    return answer(list_workspaces(*db));
  });
});

ORVANE_BIND("add_workspace", [](Context& ctx, const Args& a) -> Reply {
  const auto& meta = a.value("meta");
  return answer(add_workspace(ctx.state, a.str("path"), meta.is_null() ? nullptr : &meta, a.opt_str("kind"),
                              a.opt_str("parentId")));
});

ORVANE_BIND("remove_workspace", [](Context& ctx, const Args& a) -> Reply {
  return answer(remove_workspace(ctx.state, a.str("id")));
});

ORVANE_BIND("reorder_workspaces", [](Context& ctx, const Args& a) -> Reply {
  if (!ctx.state.db) return no_db();
  return answer(reorder_workspaces(*ctx.state.db, a.strings("ids")));
});

ORVANE_BIND("set_workspace_group", [](Context& ctx, const Args& a) -> Reply {
  if (!ctx.state.db) return no_db();
  return answer(set_workspace_group(*ctx.state.db, a.str("id"), a.opt_str("groupId")));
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

namespace ar = util::arg_record;
using RemoteArgs = util::strict_json::Value;
using dispatch::Caller;

struct IdsArgs {
  std::vector<std::string> ids;
};
struct SetWorkspaceGroupArgs {
  std::string id;
  std::optional<std::string> group_id;
};
Read<IdsArgs> read_ids_args(const Value& v) {
  IdsArgs a;
  return ar::finished(ar::read_record(v, "IdsArgs", {ar::texts("ids", a.ids)}), std::move(a));
}
Read<SetWorkspaceGroupArgs> read_set_workspace_group_args(const Value& v) {
  SetWorkspaceGroupArgs a;
  return ar::finished(
      ar::read_record(v, "SetWorkspaceGroupArgs", {ar::text("id", a.id), ar::opt_text("groupId", a.group_id)}),
      std::move(a));
}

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
ORVANE_REMOTE_BIND("add_workspace", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(files::read_path_args(v), [&](files::PathArgs& a) {
    std::optional<nlohmann::ordered_json> meta;
    if (a.meta && !a.meta->is_null()) meta = util::strict_json::to_ordered_json(*a.meta);
    return answer(add_workspace(s, a.path, meta ? &*meta : nullptr, a.kind, a.parent_id));
  });
});
ORVANE_REMOTE_BIND("rescan_sessions", [](app::AppState& s, const Caller&, const RemoteArgs&) -> Reply {
  scanner::trigger_scan(s.db, s.emitter);
  return dispatch::json(nullptr);
});
ORVANE_REMOTE_BIND("list_workspaces", [](app::AppState& s, const Caller&, const RemoteArgs&) -> Reply {
  if (!s.db) return no_db();
  return answer(list_workspaces(*s.db));
});
ORVANE_REMOTE_BIND("reorder_workspaces", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_ids_args(v), [&](IdsArgs& a) -> Reply {
    if (!s.db) return no_db();
    return answer(reorder_workspaces(*s.db, a.ids));
  });
});
ORVANE_REMOTE_BIND("remove_workspace", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(files::read_id_args(v), [&](files::IdArgs& a) { return answer(remove_workspace(s, a.id)); });
});
ORVANE_REMOTE_BIND("set_workspace_group", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_set_workspace_group_args(v), [&](SetWorkspaceGroupArgs& a) -> Reply {
    if (!s.db) return no_db();
    return answer(set_workspace_group(*s.db, a.id, a.group_id));
  });
});

}  // namespace
}  // namespace history
