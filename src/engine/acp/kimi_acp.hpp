// What the Kimi and oh-my-pi sessions add to the ACP handshake.
#pragma once
#include "engine/acp/transport.hpp"

namespace engine::kimi_acp {

// The standard `initialize` parameters with `clientCapabilities.elicitation`
// = {"form": {}}: the agent may then ask the user through forms.
qoder_session::Json initialize_params();

}  // namespace engine::kimi_acp
