// The gates every plugin operation passes before it acts, and who a call acts
// for. Rights are read afresh from plugins.json each time, without the lock.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/state.hpp"
#include "util/result.hpp"

namespace dispatch { struct Caller; }

namespace plugins {

struct PluginPermissions {
  bool enabled = false;
  std::vector<std::string> permissions;
};

// "{id}: plugin is not installed" without a record; the id's shape is not checked.
util::Result<PluginPermissions> load_plugin_permissions(const std::string& id);

// The plugin a call acts for. The app's own page, an internal caller and a
// paired device act by the argument; a plugin page only for the plugin of its
// host ("{id}: not the calling plugin").
util::Result<std::string> acting_plugin(const dispatch::Caller& caller, const std::string& id);
// Registry changes and choices that are the user's own answer a plugin page
// "{command}: not available to plugin pages".
util::Status user_only(const dispatch::Caller& caller, std::string_view command);

}  // namespace plugins

namespace plugins::storage {

struct PluginAccess {
  bool enabled = false;
  bool quarantined = false;
  std::vector<std::string> permissions;
};

// "{id}: plugin is not installed" without a record; the id's shape is not checked.
util::Result<PluginAccess> load_plugin_access(const std::filesystem::path& state_path, const std::string& id);
// The id's shape, a record, and `storage` among its permissions.
util::Status require_storage_permission(const std::filesystem::path& state_path, const std::string& id);
// The gate above, then an enabled plugin that is not quarantined.
util::Status require_storage_writable(const std::filesystem::path& state_path, const std::string& id);

}  // namespace plugins::storage

namespace plugins::assets {

// The whole state once the id has the plugin shape and names an enabled,
// unquarantined plugin.
util::Result<PluginsState> load_enabled_plugin(const std::filesystem::path& state_path, const std::string& id);
util::Status require_plugin_permission(const PluginsState& state, const std::string& id, const std::string& permission);

}  // namespace plugins::assets
