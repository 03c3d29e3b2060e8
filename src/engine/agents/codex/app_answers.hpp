// The user's answers to Codex's questions: an asynchronous question's steer request and a parked question's reply.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace engine::codex_app {
std::string new_async_question_id();
util::Result<nlohmann::ordered_json> answer_async_question(const nlohmann::ordered_json& context,
                                                           const std::string& request_id,
                                                           const std::optional<nlohmann::ordered_json>& answers);
util::Result<nlohmann::ordered_json> answer_parked_question(const nlohmann::ordered_json& context,
                                                            const std::optional<nlohmann::ordered_json>& answers);
}  // namespace engine::codex_app
