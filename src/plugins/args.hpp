// The argument records of the plugin registry's and host's commands: an object
// by key, or an array in declaration order (util/arg_record.hpp).
#pragma once
#include <optional>
#include <string>

#include "util/strict_json.hpp"

namespace plugins::args {

using util::strict_json::Read;
using util::strict_json::Value;

// Members stand in the same order as their keys in the reader's list in args.cpp. Keep the two in
// step when adding one, since the array form follows that order.
struct PluginReadFileArgs { std::string id, name; };
struct PluginReadArtworkArgs { std::string id, path; };
struct PluginStorageGetArgs { std::string id, key; };  // plugin_storage_delete's too
// Has the same shape as PluginHostArgs but is a type of its own, so that its reader can pass its
// own record name to ar::read_record.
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
  // Without a value when the caller named no workspace; test it before use.
  std::optional<std::string> workspace;
};
struct PluginCatalogArgs {
  std::string plugin_id;
  std::optional<std::string> workspace;
  bool refresh_providers = false;  // absent or null: no refresh
};

// The desktop's registry, storage, marketplace and document commands.
struct PluginStorageSetArgs {
  std::string id, key;
  // A plain Value and not an optional, because null is itself something to store here, while a
  // null in PluginAddWorkspaceArgs::meta means that nothing was given.
  Value value;  // any JSON value, null included
};
struct PluginUninstallArgs {
  std::string id;
  // The false is just the state before reading, not a default that callers can rely on.
  bool delete_data = false;  // required
};
struct PluginSetEnabledArgs {
  std::string id;
  bool enabled = false;  // required
};
struct PluginQuarantineArgs { std::string id, error; };
struct PluginForceArgs {
  bool force = false;  // required
};
struct PluginSelectLocationArgs {
  // The kind is unchecked text, so code that branches on it needs an answer for unknown words.
  std::string plugin_id, kind;
  std::optional<std::string> custom_path;
};
struct PluginDocumentPathArgs { std::string plugin_id, relative_path; };
struct PluginDocumentWriteArgs {
  std::string plugin_id, relative_path, content;
  // An optional keeps "no version was stated" apart from any text that was sent, the empty one
  // included.
  std::optional<std::string> expected_version;
};
struct PluginDocumentRemoveArgs {
  std::string plugin_id, relative_path;
  std::optional<std::string> expected_version;
};
struct PluginDocumentListArgs {
  std::string plugin_id;
  std::optional<std::string> prefix;
};

// The readers give ar::read_record keys and destinations and add no plugin rule of their own, so
// whether an id is well formed or a path acceptable is still open when a record comes back.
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

Read<PluginStorageSetArgs> read_plugin_storage_set_args(const Value& value);
Read<PluginUninstallArgs> read_plugin_uninstall_args(const Value& value);
Read<PluginSetEnabledArgs> read_plugin_set_enabled_args(const Value& value);
Read<PluginQuarantineArgs> read_plugin_quarantine_args(const Value& value);
Read<PluginForceArgs> read_plugin_force_args(const Value& value);
Read<PluginSelectLocationArgs> read_plugin_select_location_args(const Value& value);
Read<PluginDocumentPathArgs> read_plugin_document_path_args(const Value& value);
Read<PluginDocumentWriteArgs> read_plugin_document_write_args(const Value& value);
Read<PluginDocumentRemoveArgs> read_plugin_document_remove_args(const Value& value);
Read<PluginDocumentListArgs> read_plugin_document_list_args(const Value& value);

}  // namespace plugins::args
