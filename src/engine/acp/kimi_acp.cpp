/*
 * Adds an empty elicitation.form object to the common ACP initialize parameters, telling the agent
 * that form requests are supported.
 */
#include "engine/acp/kimi_acp.hpp"

namespace engine::kimi_acp {

qoder_session::Json initialize_params() {
  auto params = qoder_session::initialize_params();
  qoder_session::Json elicitation = qoder_session::Json::object();
  elicitation["form"] = qoder_session::Json::object();
  params["clientCapabilities"]["elicitation"] = std::move(elicitation);
  return params;
}

}  // namespace engine::kimi_acp
