// Whole-plugin work of the registry: listing (which also purges the key-value
// rows of plugins uninstalled long ago), uninstalling, enabling and
// quarantining. Processes a plugin started are stopped only once the state
// lock is released, so a slow kill never holds up other registry writers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plugins/install.hpp"
#include "plugins/state.hpp"
#include "util/result.hpp"

namespace db { class Db; }

namespace plugins {

// A tombstone older than this is purged by the next listing; one exactly this
// old stays.
inline constexpr std::int64_t kTombstoneMaxAgeSecs = 2'592'000;

// Sorted by id, comparing bytes; holds the state lock for its whole run.
util::Result<std::vector<PluginInfo>> list_plugins(db::Db& database, const std::filesystem::path& root,
                                                   const std::filesystem::path& state_path);

util::Status uninstall_plugin(db::Db& database, const std::filesystem::path& root,
                              const std::filesystem::path& state_path, const std::string& id, bool delete_data);

util::Result<PluginInfo> set_plugin_enabled(const std::filesystem::path& root, const std::filesystem::path& state_path,
                                            const std::string& id, bool enabled);

util::Result<PluginInfo> quarantine_plugin(const std::filesystem::path& root, const std::filesystem::path& state_path,
                                           const std::string& id, const std::string& error);

}  // namespace plugins
