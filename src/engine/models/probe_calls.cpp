// Until the ACP engines provide the handshakes, each answers "not available
// yet": the Qoder catalog fails with it and MiniMax gives its stand-by list.
#include "engine/models/probe_calls.hpp"

#include <nlohmann/json.hpp>

namespace engine::models::probe_calls {

util::Result<nlohmann::json> qoder_handshake(const std::string&, const std::filesystem::path&, Deadline) {
  return util::fail("not available yet");
}

std::vector<acp::AcpSessionModel> parse_session_models(const nlohmann::json&) { return {}; }

util::Result<std::vector<acp::AcpSessionModel>> minimax_handshake(const std::string&, const std::filesystem::path&,
                                                                  Deadline) {
  return util::fail("not available yet");
}

}  // namespace engine::models::probe_calls
