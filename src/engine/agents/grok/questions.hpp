// Grok's questions as forms, and the user's answers as Grok's reply.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace engine::question_forms {
nlohmann::ordered_json grok_forms(const nlohmann::ordered_json& questions);
}
namespace engine::grok_acp {
util::Result<nlohmann::ordered_json> answer_question(const nlohmann::ordered_json& context,
                                                     const std::optional<nlohmann::ordered_json>& answers);
}
