// What a valid plugin folder is: where its manifest lives, the manifest's
// fields, the shapes of plugin ids and versions, the tiers and the permission
// vocabulary (compiled in from permissions-spec.json).
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace plugins {

// One file of a plugin folder, as the install walk found it.
struct PluginFile {
  std::filesystem::path relative;
  std::uint64_t size = 0;
};

}  // namespace plugins

namespace plugins::manifest {

// The permission document, as the program carries it.
extern const std::string_view kPermissionsSpec;

inline constexpr std::uint64_t kMaxPluginFileBytes = 16ull * 1024 * 1024;

struct PluginManifest {
  std::string id;
  std::string name;
  std::string version;
  std::string tier;
  std::string description;
  std::string author;
  std::vector<std::string> permissions;
  std::optional<std::string> min_app_version;
  std::optional<std::string> sdk_version;
  std::optional<std::string> icon;
  std::vector<std::string> screenshots;
};

using Version = std::array<std::uint64_t, 3>;

// "{id}: invalid plugin id (want dot-separated [a-z0-9][a-z0-9-]* segments, 2..=64 bytes)".
util::Status is_valid_id(std::string_view id);
// Exactly three dot-separated unsigned 64-bit decimal parts, each with at most
// one leading "+".
std::optional<Version> parse_version(std::string_view text);
// The application version minAppVersion is held against.
std::string_view app_version();

// manifest.json when it is a regular file there, else pallix.plugin.json, else nothing.
std::optional<std::filesystem::path> find_manifest(const std::filesystem::path& folder);
util::strict_json::Read<PluginManifest> read_manifest(const util::strict_json::Value& value);
// Reads and parses the manifest file: "read {path}: {error}", "parse {path}: {error}".
util::Result<PluginManifest> load_manifest(const std::filesystem::path& path);

// The set of knownPermissions, built from the permission document on first use.
const std::set<std::string>& known_permissions();
// Inserts every entry of a knownPermissions array; that document is part of the
// program, so an entry that is not a string stops it.
void collect_known_permissions(const nlohmann::json& known_permissions, std::set<std::string>& into);
// Known, a network grant, or "exec:" and a program name.
bool permission_accepted(const std::string& permission);

// The checks of a folder about to be installed, in order; the first failure ends
// them. `files` is the install walk's list: the manifest and main.js count only
// when the walk collected them (a link is never copied).
util::Result<PluginManifest> validate_plugin_dir(const std::filesystem::path& folder,
                                                 const std::vector<PluginFile>& files);

}  // namespace plugins::manifest
