// The `grok` and `kimi` engines' ACP turn: one body for both, with Kimi's
// settings, usage updates and elicitation forms, and Grok's questions.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/acp/agent_requests.hpp"
#include "engine/spawn.hpp"

namespace engine::grok_acp {

using Json = qoder_session::Json;

// Grok's ask-user-question request is "_" + this namespace + "/ask_user_question".
inline constexpr std::string_view kVendorNamespace = "grok";
std::string ask_user_question_method();

std::optional<std::string> session_id_of(const Json& result);
std::optional<Json> prompt_usage(const Json& result);
// The question goes to the user (no reply) or is cancelled at once.
std::optional<Json> record_question(const Json& id, const Json& params, const qoder_session::RecordSink& emit);

std::shared_ptr<TaskHandle> run_turn(SessionTaskInputs inputs);
void install();

// How long one prompt may run before the turn fails (30 minutes); the tests
// shorten it to see a stalled agent's failure.
std::chrono::milliseconds prompt_timeout();
void set_prompt_timeout(std::chrono::milliseconds timeout);

}  // namespace engine::grok_acp

namespace engine::kimi_acp {

// The standard parameters with the form elicitation capability.
qoder_session::Json initialize_params();
// The form goes to the user (no reply) or is declined at once.
std::optional<qoder_session::Json> record_elicitation(const qoder_session::Json& id, const qoder_session::Json& params,
                                                      const qoder_session::RecordSink& emit);

}  // namespace engine::kimi_acp
