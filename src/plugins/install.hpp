// Installing a plugin folder: validate, copy into staging, swap it in with the
// old version kept aside as a backup until the record is saved.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "plugins/state.hpp"
#include "util/result.hpp"

namespace event_sink { class EmitTarget; }

namespace plugins {

// The row the front end receives for a plugin.
struct PluginInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string tier;
  std::string source;
  bool enabled = false;
  bool quarantined = false;
  std::optional<std::string> last_error;
  std::vector<std::string> permissions;
  std::int64_t installed_at = 0;
  std::optional<std::string> min_app_version;
  std::optional<std::string> icon;
  std::vector<std::string> screenshots;
};

void to_json(nlohmann::ordered_json& out, const PluginInfo& info);
// The record joined with the manifest found in the plugin's folder now; a
// manifest that cannot be read leaves the fallbacks.
PluginInfo plugin_info(const std::filesystem::path& root, const std::string& id, const PluginRecord& record);

struct InstallRequest {
  std::filesystem::path source;
  std::string source_label;  // "local", "marketplace"
  std::filesystem::path root = plugins_root();
  std::filesystem::path state_path = plugins_state_path();
  std::shared_ptr<event_sink::EmitTarget> emitter;  // progress events; none when null
  // Removes the backup once the record is saved; tests replace it.
  std::function<util::Status(const std::filesystem::path&)> remove_backup;
};

// Blocks; run it on the blocking pool. Two installs of one id are serialised
// on "<root>/.install-<id>.lock" from creating the root to saving the record.
util::Result<PluginInfo> install_plugin(const InstallRequest& request);

}  // namespace plugins
