// Engines and their models as plugins with "host:models" read them: the engine
// list, one engine's catalog, and every engine's models grouped by source.
// Everything is read afresh on each call.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/models/catalog.hpp"
#include "engine/run/adapter.hpp"
#include "util/result.hpp"

namespace db { class Db; }

namespace plugin_host {

struct PluginModelSource {
  std::string id;
  std::string name;
  std::string kind;  // "cli", "configured", "custom" or "provider"
  bool authoritative = false;
  bool remote = false;
  std::vector<engine::models::EngineModel> models;
  std::uint64_t refreshed_at = 0;
  std::optional<std::string> detail;  // left out when none
};
void to_json(nlohmann::ordered_json& out, const PluginModelSource& source);

// The models in order without blank ids (after trimming) and without an id
// (untrimmed) seen before.
PluginModelSource make_model_source(std::string id, std::string name, std::string kind,
                                    const std::vector<engine::models::EngineModel>& models, bool authoritative,
                                    bool remote, std::uint64_t refreshed_at, std::optional<std::string> detail);

struct PluginModelCatalogEngine {
  engine::EngineInfo engine;
  std::vector<PluginModelSource> sources;
};
struct PluginModelCatalogError {
  std::string engine;
  std::optional<std::string> source_id;  // left out when none
  std::string message;
};
struct PluginModelCatalogResult {
  std::vector<PluginModelCatalogEngine> engines;
  std::vector<PluginModelCatalogError> errors;
  std::uint64_t refreshed_at = 0;
};
void to_json(nlohmann::ordered_json& out, const PluginModelCatalogResult& result);

// The engine list; detection runs on the calling thread (a blocking worker).
util::Result<std::vector<engine::EngineInfo>> plugin_list_engines(const std::string& plugin_id);
util::Result<engine::models::EngineCatalog> plugin_list_engine_models(db::Db* db, const std::string& plugin_id,
                                                                      const std::string& engine,
                                                                      const std::optional<std::string>& workspace);
util::Result<PluginModelCatalogResult> plugin_model_catalog(db::Db* db, const std::string& plugin_id,
                                                            const std::optional<std::string>& workspace,
                                                            bool refresh_providers);

}  // namespace plugin_host
