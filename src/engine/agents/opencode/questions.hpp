// OpenCode's questions as forms, and the user's answers as OpenCode's reply.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace engine::question_forms {
nlohmann::ordered_json opencode_forms(const nlohmann::ordered_json& questions);
}
namespace engine::opencode_session {
std::optional<nlohmann::ordered_json> build_question_answers(const nlohmann::ordered_json& request,
                                                             const nlohmann::ordered_json& answers);
}
