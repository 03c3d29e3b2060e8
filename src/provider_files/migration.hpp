// The agents' official configuration files and the one-time undo of the edits
// earlier versions made to them for a provider (backups kept in the application
// home under provider-backups/<engine>/).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/cli_config.hpp"
#include "util/result.hpp"

namespace provider_files {

struct ConfigEntry {
  std::filesystem::path official;
  std::filesystem::path backup;
};

// Official files of an engine in their fixed order; empty for engines without any.
std::vector<ConfigEntry> engine_config_paths(const config::Locations& where, std::string_view engine);

// "toml" for a .toml path, otherwise "json".
std::string config_format_of(const std::filesystem::path& path);

// Restores the engine's files that an earlier version edited for a provider and
// marks every pending file migrated. `section` is the engine's section as it was
// before the caller's change. Serialised by a process-wide lock of its own.
util::Status sync_engine_files(const config::Locations& where, std::string_view engine,
                               const config::ProviderSection& section);

// What the old writer made of `base` for one provider (used to recognise its edits).
util::Result<std::string> legacy_rendering(std::string_view engine, const std::filesystem::path& official,
                                           const std::string& base, const config::ProviderRecord& provider);

}  // namespace provider_files
