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
#include "engine/run/spawn.hpp"

namespace engine::grok_acp {

using Json = acp::Json;

// Grok's ask-user-question request is "_" + this namespace + "/ask_user_question".
inline constexpr std::string_view kVendorNamespace = "grok";
std::string ask_user_question_method();

std::optional<std::string> session_id_of(const Json& result);
// The question goes to the user (no reply) or is cancelled at once.
std::optional<Json> record_question(const Json& id, const Json& params, const acp::RecordSink& emit);

std::shared_ptr<TaskHandle> run_turn(SessionTaskInputs inputs);
void install();

}  // namespace engine::grok_acp

