// The `grok` engine's ACP turn: the shared prompt turn with Grok's session
// opening and its ask-user-question requests.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/acp/agent_requests.hpp"
#include "engine/acp/ask_user_question.hpp"
#include "engine/run/spawn.hpp"

namespace engine::grok_acp {

using Json = acp::Json;

std::optional<std::string> session_id_of(const Json& result);

std::shared_ptr<TaskHandle> run_turn(SessionTaskInputs inputs);
void install();

}  // namespace engine::grok_acp

