// Command bindings of the workspace registry.
#include <nlohmann/json.hpp>

#include "core/bind_command.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "core/shared_args.hpp"
#include "plugins/access.hpp"
#include "util/arg_record.hpp"
#include "workspaces/registry.hpp"

namespace workspaces {
namespace {

using dispatch::Reply;
using dispatch::Scope;
using util::strict_json::Read;
using util::strict_json::Value;
namespace ar = util::arg_record;

struct WorkspaceMetadataArgs {
  std::string plugin_id;
  std::string workspace_path;
};
// The field list ties each JSON key to a member of `a`, and read_record fills those members in
// place, so `a` has to be declared before the call and outlive it.
Read<WorkspaceMetadataArgs> read_workspace_metadata_args(const Value& v) {
  WorkspaceMetadataArgs a;
  return ar::finished(ar::read_record(v, "WorkspaceMetadataArgs",
                                      {ar::text("pluginId", a.plugin_id), ar::text("workspacePath", a.workspace_path)}),
                      std::move(a));
}

struct IdsArgs {
  std::vector<std::string> ids;
};
// An empty `group_id` does not mean "leave as it is": it is passed on as it stands, and the
// registry then takes the workspace out of its group.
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

// The lambda runs while this unit's static variables are initialized, and binding the commands is
// its whole purpose; the constant it fills is read nowhere, hence maybe_unused.
[[maybe_unused]] const bool workspace_commands_bound = [] {
  using dispatch::bind_command;

  // The listing reads every row and every meta: on the blocking pool, so the
  // main thread goes on with other channels' calls meanwhile.
  dispatch::bind_command_blocking("list_workspaces", dispatch::read_no_args, [](db::Db& db, const dispatch::NoArgs&) {
    return dispatch::json_reply_of(history::list_workspaces(db));
  });
  bind_command("add_workspace", shared_args::read_path_args, [](const Scope& s, const shared_args::PathArgs& a) {
    std::optional<nlohmann::ordered_json> meta;
    // A JSON null counts as no meta at all. Anything else is converted to the ordered form, so the
    // keys keep their order when the registry writes them out as text.
    if (a.meta && !a.meta->is_null()) meta = util::strict_json::to_ordered_json(*a.meta);
    // The registry gets a pointer into the local `meta`, valid for the length of this call; a null
    // pointer stands for "no meta given".
    return dispatch::json_reply_of(history::add_workspace(s.state, a.path, meta ? &*meta : nullptr, a.kind,
                                                          a.parent_id));
  });
  bind_command("remove_workspace", shared_args::read_id_args,
               [](const Scope& s, const shared_args::IdArgs& a) { return history::remove_workspace(s.state, a.id); });
  // The whole wanted order comes in one call: each id's place in the list becomes its stored sort
  // order.
  bind_command("reorder_workspaces", read_ids_args,
               [](db::Db& db, const IdsArgs& a) { return history::reorder_workspaces(db, a.ids); });
  bind_command("set_workspace_group", read_set_workspace_group_args, [](db::Db& db, const SetWorkspaceGroupArgs& a) {
    return history::set_workspace_group(db, a.id, a.group_id);
  });
  // The caller's rights come before the database: the body takes the scope.
  bind_command("workspace_metadata", read_workspace_metadata_args,
               [](const Scope& s, const WorkspaceMetadataArgs& a) -> Reply {
                 // A plugin page may only ask with its own rights, never another plugin's.
                 auto plugin_id = plugins::acting_plugin(s.caller, a.plugin_id);
                 if (!plugin_id) return dispatch::error(plugin_id.error());
                 // This body takes the scope instead of a database reference, so it has to test
                 // for a closed database itself before dereferencing the pointer.
                 if (!s.state.db) return dispatch::error(app::kDatabaseNotOpen);
                 // Passes on the id that acting_plugin returned, not the one in the arguments, so
                 // the permission check runs against the plugin that is really acting.
                 return dispatch::json_reply_of(history::workspace_metadata(*s.state.db, *plugin_id, a.workspace_path));
               });
  return true;
}();

}  // namespace
}  // namespace workspaces
