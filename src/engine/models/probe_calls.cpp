// The catalog's calls into the ACP engines' probe handshakes.
#include "engine/models/probe_calls.hpp"

#include <nlohmann/json.hpp>

#include "engine/acp/agent_requests.hpp"
#include "engine/agents/minimax/acp_session.hpp"
#include "engine/agents/qoder/session.hpp"

namespace engine::models::probe_calls {

util::Result<nlohmann::json> qoder_handshake(const std::string& executable, const std::filesystem::path& folder,
                                             Deadline deadline) {
  // A failed handshake leaves here with its own error, so only a success reaches the conversion to
  // the plain JSON type the header promises.
  auto result = TRY(acp::qoder_handshake(executable, folder, deadline));
  return nlohmann::json(result);
}

// Wraps the plain JSON in the engine's own `acp::Json`, the type its parser is called with.
std::vector<acp::AcpSessionModel> parse_session_models(const nlohmann::json& result) {
  return acp::parse_session_models(acp::Json(result));
}

// Errors pass through as they are; the caller decides whether a stand-by list takes their place.
util::Result<std::vector<acp::AcpSessionModel>> minimax_handshake(const std::string& executable,
                                                                  const std::filesystem::path& folder,
                                                                  Deadline deadline) {
  return acp::minimax_handshake(executable, folder, deadline);
}

}  // namespace engine::models::probe_calls
