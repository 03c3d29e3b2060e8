// Command bindings of the workspace registry.
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/shared_args.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "plugins/access.hpp"
#include "util/arg_record.hpp"
#include "workspaces/registry.hpp"

namespace workspaces {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Reply;
using util::strict_json::Read;
using util::strict_json::Value;

template <class T>
Reply answer(const util::Result<T>& result) {
  return dispatch::json_reply_of(result);
}
Reply answer(const util::Status& status) { return dispatch::reply_of(status); }

Reply no_db() { return dispatch::error("database is not open"); }

ORVANE_BIND("workspace_metadata", [](Context& ctx, const Args& a) -> Reply {
  // A plugin page may only ask with its own rights, never another plugin's.
  auto plugin_id = plugins::acting_plugin(ctx.caller, a.str("pluginId"));
  if (!plugin_id) return dispatch::error(plugin_id.error());
  if (!ctx.state.db) return no_db();
  return answer(history::workspace_metadata(*ctx.state.db, *plugin_id, a.str("workspacePath")));
});

// The listing reads every row and every meta: on the blocking pool, so the
// main thread goes on with other channels' calls meanwhile.
ORVANE_BIND_DEFERRED("list_workspaces", [](Context& ctx, const Args&, dispatch::Deferred d) {
  auto db = ctx.state.db;
  dispatch::answer_blocking(std::move(d), [db]() -> Reply {
    if (!db) return no_db();
    return answer(history::list_workspaces(*db));
  });
});

ORVANE_BIND("add_workspace", [](Context& ctx, const Args& a) -> Reply {
  const auto& meta = a.value("meta");
  return answer(history::add_workspace(ctx.state, a.str("path"), meta.is_null() ? nullptr : &meta,
                                       a.opt_str("kind"), a.opt_str("parentId")));
});

ORVANE_BIND("remove_workspace", [](Context& ctx, const Args& a) -> Reply {
  return answer(history::remove_workspace(ctx.state, a.str("id")));
});

ORVANE_BIND("reorder_workspaces", [](Context& ctx, const Args& a) -> Reply {
  if (!ctx.state.db) return no_db();
  return answer(history::reorder_workspaces(*ctx.state.db, a.strings("ids")));
});

ORVANE_BIND("set_workspace_group", [](Context& ctx, const Args& a) -> Reply {
  if (!ctx.state.db) return no_db();
  return answer(history::set_workspace_group(*ctx.state.db, a.str("id"), a.opt_str("groupId")));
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

ORVANE_REMOTE_BIND("add_workspace", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(shared_args::read_path_args(v), [&](shared_args::PathArgs& a) {
    std::optional<nlohmann::ordered_json> meta;
    if (a.meta && !a.meta->is_null()) meta = util::strict_json::to_ordered_json(*a.meta);
    return answer(history::add_workspace(s, a.path, meta ? &*meta : nullptr, a.kind, a.parent_id));
  });
});
ORVANE_REMOTE_BIND("list_workspaces", [](app::AppState& s, const Caller&, const RemoteArgs&) -> Reply {
  if (!s.db) return no_db();
  return answer(history::list_workspaces(*s.db));
});
ORVANE_REMOTE_BIND("reorder_workspaces", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_ids_args(v), [&](IdsArgs& a) -> Reply {
    if (!s.db) return no_db();
    return answer(history::reorder_workspaces(*s.db, a.ids));
  });
});
ORVANE_REMOTE_BIND("remove_workspace", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(shared_args::read_id_args(v),
                             [&](shared_args::IdArgs& a) { return answer(history::remove_workspace(s, a.id)); });
});
ORVANE_REMOTE_BIND("set_workspace_group", [](app::AppState& s, const Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_set_workspace_group_args(v), [&](SetWorkspaceGroupArgs& a) -> Reply {
    if (!s.db) return no_db();
    return answer(history::set_workspace_group(*s.db, a.id, a.group_id));
  });
});

}  // namespace
}  // namespace workspaces
