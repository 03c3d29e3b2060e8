// The pi and oh-my-pi catalog: what the CLI lists, merged with the models file
// of the pi family (the stand-by list).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/models/catalog.hpp"
#include "engine/run/wsl_transport.hpp"
#include "util/result.hpp"

namespace engine::models::pi {

// The stand-by list from the engine's models file ("pi" or "omp").
util::Result<std::vector<EngineModel>> models_file_models(std::string_view engine);
// Its entries from the checked document: "provider/id" per model, file order.
std::vector<EngineModel> models_from_document(const nlohmann::ordered_json& document);

// `models --json`: fails on text that is not JSON or has no "models" array.
util::Result<std::vector<EngineModel>> parse_models_json(std::string_view text);
// `--list-models`: the provider/model table with an optional context column.
std::vector<EngineModel> parse_list_models_table(std::string_view text);
// "200K", "1.5m", "4096": tokens, saturating at the 64-bit maximum.
std::optional<std::uint64_t> parse_context_column(std::string_view column);
// Appends each entry of `extra` whose id `list` does not hold.
std::vector<EngineModel> append_missing(std::vector<EngineModel> list, const std::vector<EngineModel>& extra);

// The local catalog: up to three listing attempts, each merged with the stand-by list.
std::vector<EngineModel> local_models(std::string_view engine);
// The remote catalog: `models --json` alone.
std::vector<EngineModel> remote_models(const wsl_transport::RemoteTarget& target, const std::string& dir,
                                       const std::string& command);

}  // namespace engine::models::pi
