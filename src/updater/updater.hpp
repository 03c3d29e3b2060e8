// The release manifest check: reads the update manifest's version and date.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace updater {

struct LatestReleaseInfo {
  std::string version;
  std::optional<std::string> pub_date;
};
nlohmann::ordered_json to_json(const LatestReleaseInfo& info);

struct FetchOptions {
  std::optional<std::string> ca_file;  // extra trust anchors (tests)
};

// `plugin_settings` is the compiled configuration's plug-in settings object.
util::Result<LatestReleaseInfo> fetch_latest_release_info(const nlohmann::json& plugin_settings,
                                                          const FetchOptions& options = {});

// Where the command finds the plug-in settings; the shell's configuration sets it.
void set_plugin_settings_source(std::function<nlohmann::json()> source);

}  // namespace updater
