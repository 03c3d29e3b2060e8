// Command bindings of the workspace registry, the session list and metadata, and the archive.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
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
  return dispatch::json(out);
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

ORVANE_BIND("list_workspaces", [](Context& ctx, const Args&) -> Reply {
  if (!ctx.state.db) return no_db();
  return answer(list_workspaces(*ctx.state.db));
});

ORVANE_BIND("add_workspace", [](Context& ctx, const Args& a) -> Reply {
  nlohmann::ordered_json meta = a.value("meta");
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

}  // namespace
}  // namespace history
