// Command bindings of the database module.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "db/db.hpp"

namespace db {
namespace {

ORVANE_BIND("workspace_metadata", [](dispatch::Context& ctx, const dispatch::Args& a) -> dispatch::Reply {
  auto plugin_id = a.str("pluginId");
  // A plugin page may only ask with its own rights, never another plugin's.
  if (ctx.caller.kind == dispatch::Caller::Kind::PluginPage && ctx.caller.plugin_id != plugin_id)
    return dispatch::error(fmt::format("{}: not the calling plugin", plugin_id));
  if (!ctx.state.db) return dispatch::error("database is not open");
  auto meta = workspace_metadata(*ctx.state.db, plugin_id, a.str("workspacePath"));
  if (!meta) return dispatch::error(meta.error());
  nlohmann::ordered_json out = *meta;
  return dispatch::json(out);
});

}  // namespace
}  // namespace db
