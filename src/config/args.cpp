/*
 * Reads the JSON arguments of the provider commands into their structs. Each reader makes an empty
 * record, lists which JSON name fills which member, and passes the outcome of that reading
 * together with the record to `finished`, which gives the caller either the record or the failure.
 */
#include "config/args.hpp"

namespace config {

namespace ar = util::arg_record;
using util::strict_json::Read;
using util::strict_json::Value;

Read<EngineArgs> read_engine_args(const Value& v) {
  EngineArgs a;
  return ar::finished(ar::read_record(v, "EngineArgs", {ar::text("engine", a.engine), ar::opt_text("workspace", a.workspace)}),
                      std::move(a));
}

// Uses the record name of read_engine_args but does not list `workspace`, which therefore stays
// empty in the result.
Read<EngineArgs> read_only_engine_args(const Value& v) {
  EngineArgs a;
  return ar::finished(ar::read_record(v, "EngineArgs", {ar::text("engine", a.engine)}), std::move(a));
}

Read<EngineIdArgs> read_engine_id_args(const Value& v) {
  EngineIdArgs a;
  return ar::finished(ar::read_record(v, "EngineIdArgs", {ar::text("engine", a.engine), ar::text("id", a.id)}),
                      std::move(a));
}

// `json` is taken whatever its type; that it has to be an object is checked later, in
// upsert_provider.
Read<UpsertProviderArgs> read_upsert_provider_args(const Value& v) {
  UpsertProviderArgs a;
  return ar::finished(ar::read_record(v, "UpsertProviderArgs",
                                      {ar::text("engine", a.engine), ar::text("id", a.id), ar::any("json", a.json)}),
                      std::move(a));
}

// Repeated or unknown ids are not looked for here; reorder_providers skips them.
Read<ReorderProvidersArgs> read_reorder_providers_args(const Value& v) {
  ReorderProvidersArgs a;
  return ar::finished(
      ar::read_record(v, "ReorderProvidersArgs", {ar::text("engine", a.engine), ar::texts("ids", a.ids)}),
      std::move(a));
}

Read<SetEngineEnabledArgs> read_set_engine_enabled_args(const Value& v) {
  SetEngineEnabledArgs a;
  return ar::finished(
      ar::read_record(v, "SetEngineEnabledArgs", {ar::text("engine", a.engine), ar::flag("enabled", a.enabled)}),
      std::move(a));
}

Read<HashArgs> read_hash_args(const Value& v) {
  HashArgs a;
  return ar::finished(ar::read_record(v, "HashArgs", {ar::text("hash", a.hash)}), std::move(a));
}

Read<ImportCcSwitchFromPathArgs> read_import_from_path_args(const Value& v) {
  ImportCcSwitchFromPathArgs a;
  return ar::finished(
      ar::read_record(v, "ImportCcSwitchFromPathArgs", {ar::text("path", a.path), ar::text("engine", a.engine)}),
      std::move(a));
}

namespace {
// The record name given here has no "Args" at the end, unlike the struct's.
Read<OfficialConfigDraftArgs> read_draft(const Value& v) {
  OfficialConfigDraftArgs a;
  return ar::finished(
      ar::read_record(v, "OfficialConfigDraft", {ar::text("path", a.path), ar::text("content", a.content)}),
      std::move(a));
}
}  // namespace

Read<OfficialConfigWriteArgs> read_official_config_write_args(const Value& v) {
  OfficialConfigWriteArgs a;
  return ar::finished(ar::read_record(v, "OfficialConfigWriteArgs",
                                      {ar::text("engine", a.engine),
                                       ar::required("files", a.files,
                                                    [](const Value& list) {
                                                      // The list is handed to read_list with read_draft as
                                                      // the reader of one element, so an entry follows the
                                                      // same rules as a top-level record.
                                                      return util::strict_json::read_list(list, read_draft);
                                                    })}),
                      std::move(a));
}

}  // namespace config
