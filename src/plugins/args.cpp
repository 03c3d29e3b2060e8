#include "plugins/args.hpp"

#include "util/arg_record.hpp"

namespace plugins::args {

namespace {

namespace ar = util::arg_record;

// The records of two text keys differ only in their names.
template <class T>
Read<T> two_texts(const Value& value, std::string_view record, std::string_view a, std::string T::*first,
                  std::string_view b, std::string T::*second) {
  T out;
  return ar::finished(ar::read_record(value, record, {ar::text(a, out.*first), ar::text(b, out.*second)}), std::move(out));
}

template <class T>
Read<T> one_plugin_id(const Value& value, std::string_view record) {
  T out;
  return ar::finished(ar::read_record(value, record, {ar::text("pluginId", out.plugin_id)}), std::move(out));
}

}  // namespace

Read<PluginReadFileArgs> read_plugin_read_file_args(const Value& v) {
  return two_texts(v, "PluginReadFileArgs", "id", &PluginReadFileArgs::id, "name", &PluginReadFileArgs::name);
}
Read<PluginReadArtworkArgs> read_plugin_read_artwork_args(const Value& v) {
  return two_texts(v, "PluginReadArtworkArgs", "id", &PluginReadArtworkArgs::id, "path", &PluginReadArtworkArgs::path);
}
Read<PluginStorageGetArgs> read_plugin_storage_get_args(const Value& v) {
  return two_texts(v, "PluginStorageGetArgs", "id", &PluginStorageGetArgs::id, "key", &PluginStorageGetArgs::key);
}
Read<PluginAssetIdArgs> read_plugin_asset_id_args(const Value& v) {
  return one_plugin_id<PluginAssetIdArgs>(v, "PluginAssetIdArgs");
}
Read<PluginIdArgs> read_plugin_id_args(const Value& v) {
  PluginIdArgs out;
  return ar::finished(ar::read_record(v, "PluginIdArgs", {ar::text("id", out.id)}), std::move(out));
}
Read<PluginHostArgs> read_plugin_host_args(const Value& v) { return one_plugin_id<PluginHostArgs>(v, "PluginHostArgs"); }
Read<PluginAddWorkspaceArgs> read_plugin_add_workspace_args(const Value& v) {
  PluginAddWorkspaceArgs out;
  return ar::finished(ar::read_record(v, "PluginAddWorkspaceArgs",
                                      {ar::text("pluginId", out.plugin_id), ar::text("path", out.path),
                                       ar::opt_any("meta", out.meta)}),
                      std::move(out));
}
Read<PluginAssetPathArgs> read_plugin_asset_path_args(const Value& v) {
  return two_texts(v, "PluginAssetPathArgs", "pluginId", &PluginAssetPathArgs::plugin_id, "path",
                   &PluginAssetPathArgs::path);
}
Read<PluginAssetRevokeArgs> read_plugin_asset_revoke_args(const Value& v) {
  return two_texts(v, "PluginAssetRevokeArgs", "pluginId", &PluginAssetRevokeArgs::plugin_id, "grantId",
                   &PluginAssetRevokeArgs::grant_id);
}

Read<PluginEngineArgs> read_plugin_engine_args(const Value& v) {
  PluginEngineArgs out;
  return ar::finished(ar::read_record(v, "PluginEngineArgs",
                                      {ar::text("pluginId", out.plugin_id), ar::text("engine", out.engine),
                                       ar::opt_text("workspace", out.workspace)}),
                      std::move(out));
}
Read<PluginCatalogArgs> read_plugin_catalog_args(const Value& v) {
  PluginCatalogArgs out;
  return ar::finished(ar::read_record(v, "PluginCatalogArgs",
                                      {ar::text("pluginId", out.plugin_id), ar::opt_text("workspace", out.workspace),
                                       ar::opt_flag("refreshProviders", out.refresh_providers)}),
                      std::move(out));
}

}  // namespace plugins::args
