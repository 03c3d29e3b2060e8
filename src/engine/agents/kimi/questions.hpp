// Kimi's form elicitations as forms, and the user's answers as Kimi's reply.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace engine::question_forms {
// Fails on an empty list or any choice lacking a string "const".
util::Result<nlohmann::ordered_json> kimi_choices(const nlohmann::ordered_json& choices);
// Gives one form per id in order; lines supply the question texts if their count matches.
util::Result<nlohmann::ordered_json> kimi_forms(const nlohmann::ordered_json& order, const nlohmann::ordered_json& properties,
                                                const std::vector<std::string>& lines);
}
namespace engine::kimi_acp {
// Fields in the context must have the shape kimi_forms builds. Absent answers cancel.
util::Result<nlohmann::ordered_json> answer_elicitation(const nlohmann::ordered_json& context,
                                                        const std::optional<nlohmann::ordered_json>& answers);
}
