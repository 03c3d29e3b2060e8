// Command bindings of the workspace registry.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "history/workspaces.hpp"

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

ORVANE_BIND("workspace_metadata", [](Context& ctx, const Args& a) -> Reply {
  auto plugin_id = a.str("pluginId");
  // A plugin page may only ask with its own rights, never another plugin's.
  if (ctx.caller.kind == dispatch::Caller::Kind::PluginPage && ctx.caller.plugin_id != plugin_id)
    return dispatch::error(fmt::format("{}: not the calling plugin", plugin_id));
  if (!ctx.state.db) return no_db();
  return answer(workspace_metadata(*ctx.state.db, plugin_id, a.str("workspacePath")));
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

}  // namespace
}  // namespace history
