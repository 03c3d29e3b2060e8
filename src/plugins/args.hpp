// The argument records of the plugin commands the remote dispatcher accepts:
// an object by key, or an array in declaration order (util/arg_record.hpp).
#pragma once
#include <optional>
#include <string>

#include "util/strict_json.hpp"

namespace plugins::args {

using util::strict_json::Read;
using util::strict_json::Value;

struct PluginReadFileArgs { std::string id, name; };
struct PluginReadArtworkArgs { std::string id, path; };
struct PluginStorageGetArgs { std::string id, key; };
struct PluginAssetIdArgs { std::string plugin_id; };
struct PluginIdArgs { std::string id; };  // a marketplace plugin
struct PluginHostArgs { std::string plugin_id; };
struct PluginAddWorkspaceArgs {
  std::string plugin_id, path;
  std::optional<Value> meta;  // null reads as none
};
struct PluginAssetPathArgs { std::string plugin_id, path; };
struct PluginAssetRevokeArgs { std::string plugin_id, grant_id; };

// The model commands of the plugin host.
struct PluginEngineArgs {
  std::string plugin_id, engine;
  std::optional<std::string> workspace;
};
struct PluginCatalogArgs {
  std::string plugin_id;
  std::optional<std::string> workspace;
  bool refresh_providers = false;  // absent or null: no refresh
};

Read<PluginReadFileArgs> read_plugin_read_file_args(const Value& value);
Read<PluginReadArtworkArgs> read_plugin_read_artwork_args(const Value& value);
Read<PluginStorageGetArgs> read_plugin_storage_get_args(const Value& value);
Read<PluginAssetIdArgs> read_plugin_asset_id_args(const Value& value);
Read<PluginIdArgs> read_plugin_id_args(const Value& value);
Read<PluginHostArgs> read_plugin_host_args(const Value& value);
Read<PluginAddWorkspaceArgs> read_plugin_add_workspace_args(const Value& value);
Read<PluginAssetPathArgs> read_plugin_asset_path_args(const Value& value);
Read<PluginAssetRevokeArgs> read_plugin_asset_revoke_args(const Value& value);
Read<PluginEngineArgs> read_plugin_engine_args(const Value& value);
Read<PluginCatalogArgs> read_plugin_catalog_args(const Value& value);

}  // namespace plugins::args
