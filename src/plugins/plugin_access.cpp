/*
 * Looks up one plugin's enabled flag, quarantine flag and permissions in the JSON state file.
 * Nothing is cached and no lock is taken, so each call reflects the file as it was when read.
 */
#include "plugins/plugin_access.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "db/sql.hpp"

namespace plugins {

std::filesystem::path plugins_state_path() { return paths::app_home_dir() / "plugins.json"; }

util::Result<PluginAccess> load_plugin_access(const std::filesystem::path& state_path, const std::string& plugin_id) {
  const auto shown = state_path.string();
  auto read = TRY(db::sql::read_file_text(state_path));
  if (!read) return util::fail(fmt::format("{}: plugin is not installed", plugin_id));
  const auto& text = *read;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    return util::fail(fmt::format("{}: plugin is not installed", plugin_id));
  try {
    auto state = nlohmann::json::parse(text);
    // Thrown by hand so that a wrong top-level type takes the same path as the library's own
    // errors: the catch below adds the file name.
    if (!state.is_object()) throw nlohmann::json::type_error::create(302, "plugins state is not an object", &state);
    auto plugins = state.find("plugins");
    if (plugins == state.end() || plugins->is_null())
      return util::fail(fmt::format("{}: plugin is not installed", plugin_id));
    auto record = plugins->find(plugin_id);
    if (record == plugins->end()) return util::fail(fmt::format("{}: plugin is not installed", plugin_id));
    PluginAccess access;
    // at and get throw on a missing key or wrong type, so an incomplete record is an error, never
    // a default.
    access.enabled = record->at("enabled").get<bool>();
    access.quarantined = record->at("quarantined").get<bool>();
    access.permissions = record->at("permissions").get<std::vector<std::string>>();
    return access;
  } catch (const nlohmann::json::exception& e) {
    return util::fail(fmt::format("parse {}: {}", shown, e.what()));
  }
}

}  // namespace plugins
