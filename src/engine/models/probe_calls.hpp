// The protocol handshakes the Qoder and MiniMax catalogs probe with. The ACP
// engines own them; the catalog keeps its limit and caches on its side.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/acp/session_model.hpp"
#include "util/result.hpp"

namespace engine::models::probe_calls {

using Deadline = std::chrono::steady_clock::time_point;

// engine::acp::qoder_handshake: the JSON result of `session/new`; the child is
// ended when it finishes or the deadline passes.
util::Result<nlohmann::json> qoder_handshake(const std::string& executable, const std::filesystem::path& folder,
                                             Deadline deadline);
// engine::acp::parse_session_models.
std::vector<acp::AcpSessionModel> parse_session_models(const nlohmann::json& result);
// engine::acp::minimax_handshake: the new session's model choices.
util::Result<std::vector<acp::AcpSessionModel>> minimax_handshake(const std::string& executable,
                                                                  const std::filesystem::path& folder,
                                                                  Deadline deadline);

}  // namespace engine::models::probe_calls
