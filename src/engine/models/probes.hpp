// The catalogs that come from a protocol session (Qoder, MiniMax) or from the
// DSH host rather than from a listing command.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/acp/session_model.hpp"
#include "engine/models/catalog.hpp"
#include "util/result.hpp"

namespace engine::models::qoder {
// Cache, launcher refusal, then the handshake under the probe limit.
util::Result<std::vector<EngineModel>> probe_qoder_models(std::string_view engine);
// The session's models as entries of `engine`, the current one first.
std::vector<EngineModel> session_entries(std::string_view engine, std::vector<acp::AcpSessionModel> models);
}  // namespace engine::models::qoder

namespace engine::models::minimax {
std::vector<EngineModel> builtin_models();
// The cached or probed list (authoritative), else the stand-by list (not).
EngineCatalog catalog();
}  // namespace engine::models::minimax

namespace engine::models::dsh {
std::vector<EngineModel> catalog_models(const nlohmann::ordered_json& catalog, const nlohmann::ordered_json* default_value);
util::Result<std::vector<EngineModel>> host_models();
}  // namespace engine::models::dsh
