// The argument records of the provider configuration commands, as both
// channels read them (object or array form; see util/arg_record.hpp).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "util/arg_record.hpp"

namespace config {

struct EngineArgs {
  std::string engine;
  std::optional<std::string> workspace;  // read, not used
};
struct EngineIdArgs {
  std::string engine;
  std::string id;
};
struct UpsertProviderArgs {
  std::string engine;
  std::string id;
  util::strict_json::Value json;  // the provider record
};
struct ReorderProvidersArgs {
  std::string engine;
  std::vector<std::string> ids;
};
struct SetEngineEnabledArgs {
  std::string engine;
  bool enabled = false;
};
struct HashArgs {
  std::string hash;
};
struct ImportCcSwitchFromPathArgs {
  std::string path;
  std::string engine;
};
struct OfficialConfigDraftArgs {
  std::string path;
  std::string content;
};
struct OfficialConfigWriteArgs {
  std::string engine;
  std::vector<OfficialConfigDraftArgs> files;
};

util::strict_json::Read<EngineArgs> read_engine_args(const util::strict_json::Value& v);
// The same record for the commands that take an engine and nothing else.
util::strict_json::Read<EngineArgs> read_only_engine_args(const util::strict_json::Value& v);
util::strict_json::Read<EngineIdArgs> read_engine_id_args(const util::strict_json::Value& v);
util::strict_json::Read<UpsertProviderArgs> read_upsert_provider_args(const util::strict_json::Value& v);
util::strict_json::Read<ReorderProvidersArgs> read_reorder_providers_args(const util::strict_json::Value& v);
util::strict_json::Read<SetEngineEnabledArgs> read_set_engine_enabled_args(const util::strict_json::Value& v);
util::strict_json::Read<HashArgs> read_hash_args(const util::strict_json::Value& v);
util::strict_json::Read<ImportCcSwitchFromPathArgs> read_import_from_path_args(const util::strict_json::Value& v);
util::strict_json::Read<OfficialConfigWriteArgs> read_official_config_write_args(const util::strict_json::Value& v);

}  // namespace config
