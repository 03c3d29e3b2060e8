// The editor of the agents' own configuration files: list, read, validated write.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/cli_config.hpp"
#include "util/result.hpp"

namespace provider_files {

struct OfficialConfigFile {
  std::string path;
  std::string format;  // "json" or "toml"
  std::string content;
  bool exists = false;
};

struct OfficialConfigDraft {
  std::string path;
  std::string content;
};

// One record per path in order: a missing file reads as empty text; any other
// read failure ends the list with "read {path}: {error}".
util::Result<std::vector<OfficialConfigFile>> read_official_config_files(
    const std::vector<std::filesystem::path>& paths);
// The display texts of the paths.
std::vector<std::string> config_path_texts(const std::vector<std::filesystem::path>& paths);

std::vector<std::string> provider_file_paths(const config::Locations& where, std::string_view engine);
util::Result<std::vector<OfficialConfigFile>> official_config_read(const config::Locations& where,
                                                                   std::string_view engine);
util::Status official_config_write(const config::Locations& where, std::string_view engine,
                                   const std::vector<OfficialConfigDraft>& files);

}  // namespace provider_files
