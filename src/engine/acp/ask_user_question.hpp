// The ask-user-question extension of the ACP agents that speak it (Grok's,
// which Kimi's agents send too): its questions as forms, and the user's
// answers as the agent's reply.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/acp/agent_requests.hpp"
#include "util/result.hpp"

namespace engine::question_forms {
nlohmann::ordered_json grok_forms(const nlohmann::ordered_json& questions);
}
namespace engine::grok_acp {
// The request is "_" + this namespace + "/ask_user_question".
inline constexpr std::string_view kVendorNamespace = "grok";
std::string ask_user_question_method();
// The question goes to the user (no reply) or is cancelled at once.
std::optional<nlohmann::ordered_json> record_question(const nlohmann::ordered_json& id,
                                                      const nlohmann::ordered_json& params, const acp::RecordSink& emit);
util::Result<nlohmann::ordered_json> answer_question(const nlohmann::ordered_json& context,
                                                     const std::optional<nlohmann::ordered_json>& answers);
}
