/*
 * Decides whether a plugin operation may go ahead, from the stored plugin records and from the
 * kind of caller. Record checks go through installed_record, so a missing plugin is reported in
 * the same words everywhere. The storage gates read the state file themselves, while the assets
 * side reads it once in load_enabled_plugin and passes the state on to require_plugin_permission.
 * acting_plugin and user_only look only at the caller and read no state.
 */
#include "plugins/access.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/dispatch.hpp"
#include "plugins/manifest.hpp"

namespace plugins {

namespace {

// The pointer leads into the given state, so it is usable only while that state lives and keeps
// the entry.
util::Result<const PluginRecord*> installed_record(const PluginsState& state, const std::string& id) {
  auto it = state.plugins.find(id);
  if (it == state.plugins.end()) return util::fail(fmt::format("{}: plugin is not installed", id));
  return &it->second;
}

bool holds(const std::vector<std::string>& permissions, std::string_view wanted) {
  return std::find(permissions.begin(), permissions.end(), wanted) != permissions.end();
}

// Lists the kinds that may name any plugin. A kind not listed here, including one added later, is
// held to the stricter rules.
bool acts_by_argument(const dispatch::Caller& caller) {
  using K = dispatch::Caller::Kind;
  return caller.kind == K::App || caller.kind == K::Internal || caller.kind == K::RemoteDevice;
}

}  // namespace

util::Result<PluginPermissions> load_plugin_permissions(const std::string& id) {
  auto access = TRY(storage::load_plugin_access(plugins_state_path(), id));
  return PluginPermissions{access.enabled, std::move(access.permissions)};
}

util::Result<std::string> acting_plugin(const dispatch::Caller& caller, const std::string& id) {
  if (acts_by_argument(caller)) return id;
  // A page of plugin "a" that passes "b" is refused, even if "b" is installed.
  if (caller.kind == dispatch::Caller::Kind::PluginPage && caller.plugin_id == id) return id;
  return util::fail(fmt::format("{}: not the calling plugin", id));
}

util::Status user_only(const dispatch::Caller& caller, std::string_view command) {
  if (acts_by_argument(caller)) return {};
  return util::fail(fmt::format("{}: not available to plugin pages", command));
}

}  // namespace plugins

namespace plugins::storage {

util::Result<PluginAccess> load_plugin_access(const std::filesystem::path& state_path, const std::string& id) {
  auto state = TRY(read_state(state_path));
  auto record = TRY(installed_record(state, id));
  // The permissions are copied out because the record belongs to the local state, which ends with
  // this function.
  return PluginAccess{record->enabled, record->quarantined, record->permissions};
}

util::Status require_storage_permission(const std::filesystem::path& state_path, const std::string& id) {
  // The id's shape is checked first, so a malformed id is refused without reading the state file.
  TRY(manifest::is_valid_id(id));
  auto access = TRY(load_plugin_access(state_path, id));
  if (!holds(access.permissions, "storage")) return util::fail(fmt::format("{}: missing storage permission", id));
  return {};
}

util::Status require_storage_writable(const std::filesystem::path& state_path, const std::string& id) {
  TRY(require_storage_permission(state_path, id));
  // The gate above returns only a status, so the record is loaded again for its two flags. A
  // plugin lacking the permission hears of that before it hears that it is disabled.
  auto access = TRY(load_plugin_access(state_path, id));
  if (!access.enabled) return util::fail(fmt::format("{}: plugin is disabled", id));
  if (access.quarantined) return util::fail(fmt::format("{}: plugin is quarantined", id));
  return {};
}

}  // namespace plugins::storage

namespace plugins::assets {

util::Result<PluginsState> load_enabled_plugin(const std::filesystem::path& state_path, const std::string& id) {
  TRY(manifest::is_valid_id(id));
  auto state = TRY(read_state(state_path));
  auto record = TRY(installed_record(state, id));
  if (!record->enabled || record->quarantined)
    return util::fail(fmt::format("{}: plugin is disabled or quarantined", id));
  return state;
}

// Looks at the permission list alone, in the state it is given; the enabled and quarantine flags
// are checked by load_enabled_plugin.
util::Status require_plugin_permission(const PluginsState& state, const std::string& id, const std::string& permission) {
  auto record = TRY(installed_record(state, id));
  if (!holds(record->permissions, permission))
    return util::fail(fmt::format("{}: missing {} permission", id, permission));
  return {};
}

}  // namespace plugins::assets
