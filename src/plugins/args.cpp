/*
 * Turns the JSON value handed to a plugin command into a typed argument record. A reader makes an
 * empty record, binds key names to its members, lets ar::read_record fill them from the value, and
 * returns what ar::finished makes of that outcome and the record. Two templates serve the records
 * of two texts and of a lone pluginId; the other readers spell out their own list. The readers
 * share no state and can be called in any order. The order of entries in a list is part of the
 * interface, because an array is read by position.
 */
#include "plugins/args.hpp"

#include "util/arg_record.hpp"

namespace plugins::args {

namespace {

namespace ar = util::arg_record;

// The records of two text keys differ only in their names.
template <class T>
Read<T> two_texts(const Value& value, std::string_view record, std::string_view a, std::string T::*first,
                  std::string_view b, std::string T::*second) {
  // The record has to exist before the list is built, since the entries name its members as the
  // places to write to.
  T out;
  // The two entries have the same type, so swapping them would still compile but would exchange
  // the values of an array argument.
  return ar::finished(ar::read_record(value, record, {ar::text(a, out.*first), ar::text(b, out.*second)}), std::move(out));
}

// No parameter mentions T, so it cannot be deduced and callers have to name it, unlike two_texts,
// where the member pointers give it.
template <class T>
Read<T> one_plugin_id(const Value& value, std::string_view record) {
  T out;
  return ar::finished(ar::read_record(value, record, {ar::text("pluginId", out.plugin_id)}), std::move(out));
}

}  // namespace

Read<PluginReadFileArgs> read_plugin_read_file_args(const Value& v) {
  // With the array ["p1", "a.txt"] the id becomes "p1" and the name "a.txt"; as an object the same
  // call needs the keys "id" and "name".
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
  // The key here is "id", which is why one_plugin_id, fixed to "pluginId", cannot serve this
  // record.
  return ar::finished(ar::read_record(v, "PluginIdArgs", {ar::text("id", out.id)}), std::move(out));
}
Read<PluginHostArgs> read_plugin_host_args(const Value& v) { return one_plugin_id<PluginHostArgs>(v, "PluginHostArgs"); }
Read<PluginAddWorkspaceArgs> read_plugin_add_workspace_args(const Value& v) {
  PluginAddWorkspaceArgs out;
  // The meta entry is an optional one of any JSON kind, which rules out two_texts even though the
  // first two entries are plain texts.
  return ar::finished(ar::read_record(v, "PluginAddWorkspaceArgs",
                                      {ar::text("pluginId", out.plugin_id), ar::text("path", out.path),
                                       ar::opt_any("meta", out.meta)}),
                      std::move(out));
}
Read<PluginAssetPathArgs> read_plugin_asset_path_args(const Value& v) {
  // The wire keys are in camel case and the members in snake case; the string literal is what
  // callers depend on, so a member can be renamed freely but a key cannot.
  return two_texts(v, "PluginAssetPathArgs", "pluginId", &PluginAssetPathArgs::plugin_id, "path",
                   &PluginAssetPathArgs::path);
}
Read<PluginAssetRevokeArgs> read_plugin_asset_revoke_args(const Value& v) {
  return two_texts(v, "PluginAssetRevokeArgs", "pluginId", &PluginAssetRevokeArgs::plugin_id, "grantId",
                   &PluginAssetRevokeArgs::grant_id);
}

Read<PluginEngineArgs> read_plugin_engine_args(const Value& v) {
  PluginEngineArgs out;
  // Engine is bound as plain text with no list of permitted names, so judging an unknown engine is
  // left to the user of the record.
  return ar::finished(ar::read_record(v, "PluginEngineArgs",
                                      {ar::text("pluginId", out.plugin_id), ar::text("engine", out.engine),
                                       ar::opt_text("workspace", out.workspace)}),
                      std::move(out));
}
Read<PluginCatalogArgs> read_plugin_catalog_args(const Value& v) {
  PluginCatalogArgs out;
  // In the array form the workspace is second and the refresh flag third, so a new key belongs at
  // the end to keep these positions.
  return ar::finished(ar::read_record(v, "PluginCatalogArgs",
                                      {ar::text("pluginId", out.plugin_id), ar::opt_text("workspace", out.workspace),
                                       ar::opt_flag("refreshProviders", out.refresh_providers)}),
                      std::move(out));
}

Read<PluginStorageSetArgs> read_plugin_storage_set_args(const Value& v) {
  PluginStorageSetArgs out;
  // The value goes through ar::any and not ar::opt_any, so a null is kept as a value to store. The
  // first two entries match those of PluginStorageGetArgs in key and position.
  return ar::finished(ar::read_record(v, "PluginStorageSetArgs",
                                      {ar::text("id", out.id), ar::text("key", out.key), ar::any("value", out.value)}),
                      std::move(out));
}
Read<PluginUninstallArgs> read_plugin_uninstall_args(const Value& v) {
  PluginUninstallArgs out;
  // The flag is bound with ar::flag and not ar::opt_flag, so leaving deleteData out is an error
  // and does not quietly count as false.
  return ar::finished(
      ar::read_record(v, "PluginUninstallArgs", {ar::text("id", out.id), ar::flag("deleteData", out.delete_data)}),
      std::move(out));
}
Read<PluginSetEnabledArgs> read_plugin_set_enabled_args(const Value& v) {
  PluginSetEnabledArgs out;
  // A required flag again: a call without "enabled" must not be taken as a request to disable the
  // plugin, which the member's initial false would otherwise mean.
  return ar::finished(
      ar::read_record(v, "PluginSetEnabledArgs", {ar::text("id", out.id), ar::flag("enabled", out.enabled)}),
      std::move(out));
}
Read<PluginQuarantineArgs> read_plugin_quarantine_args(const Value& v) {
  return two_texts(v, "PluginQuarantineArgs", "id", &PluginQuarantineArgs::id, "error", &PluginQuarantineArgs::error);
}
Read<PluginForceArgs> read_plugin_force_args(const Value& v) {
  PluginForceArgs out;
  // A record of one flag, so the array form is [true] or [false].
  return ar::finished(ar::read_record(v, "PluginForceArgs", {ar::flag("force", out.force)}), std::move(out));
}
Read<PluginSelectLocationArgs> read_plugin_select_location_args(const Value& v) {
  PluginSelectLocationArgs out;
  // Kind is read as free text, and no rule here ties customPath to a particular kind; that check
  // belongs to the user of the record.
  return ar::finished(ar::read_record(v, "PluginSelectLocationArgs",
                                      {ar::text("pluginId", out.plugin_id), ar::text("kind", out.kind),
                                       ar::opt_text("customPath", out.custom_path)}),
                      std::move(out));
}
Read<PluginDocumentPathArgs> read_plugin_document_path_args(const Value& v) {
  return two_texts(v, "PluginDocumentPathArgs", "pluginId", &PluginDocumentPathArgs::plugin_id, "relativePath",
                   &PluginDocumentPathArgs::relative_path);
}
Read<PluginDocumentWriteArgs> read_plugin_document_write_args(const Value& v) {
  PluginDocumentWriteArgs out;
  // The expected version is fourth here but third in PluginDocumentRemoveArgs, because content
  // comes before it; array callers have to respect the difference.
  return ar::finished(ar::read_record(v, "PluginDocumentWriteArgs",
                                      {ar::text("pluginId", out.plugin_id), ar::text("relativePath", out.relative_path),
                                       ar::text("content", out.content),
                                       ar::opt_text("expectedVersion", out.expected_version)}),
                      std::move(out));
}
Read<PluginDocumentRemoveArgs> read_plugin_document_remove_args(const Value& v) {
  PluginDocumentRemoveArgs out;
  return ar::finished(ar::read_record(v, "PluginDocumentRemoveArgs",
                                      {ar::text("pluginId", out.plugin_id), ar::text("relativePath", out.relative_path),
                                       ar::opt_text("expectedVersion", out.expected_version)}),
                      std::move(out));
}
Read<PluginDocumentListArgs> read_plugin_document_list_args(const Value& v) {
  PluginDocumentListArgs out;
  // An absent prefix leaves the member without a value, which stays distinct from a prefix that
  // was sent as empty text.
  return ar::finished(ar::read_record(v, "PluginDocumentListArgs",
                                      {ar::text("pluginId", out.plugin_id), ar::opt_text("prefix", out.prefix)}),
                      std::move(out));
}

}  // namespace plugins::args
