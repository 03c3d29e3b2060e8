// What a plugin may do, read afresh from plugins.json for every check.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace plugins {

struct PluginAccess {
  bool enabled = false;
  bool quarantined = false;
  std::vector<std::string> permissions;
};

std::filesystem::path plugins_state_path();

// A missing or blank file means no plugin is installed: "{id}: plugin is not installed".
util::Result<PluginAccess> load_plugin_access(const std::filesystem::path& state_path, const std::string& plugin_id);

}  // namespace plugins
