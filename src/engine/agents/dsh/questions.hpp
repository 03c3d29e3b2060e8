// DSH's questions as forms, and the user's answers as the host's outcome.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace engine::question_forms {
nlohmann::ordered_json dsh_forms(const nlohmann::ordered_json& questions);
}
namespace engine::dsh_session {
// A tool permission held back in plan mode is asked as one form with this
// text; its stored request carries the marker, and "allow" gives "allowed-once".
inline constexpr std::string_view kPlanPermissionQuestion = "DSH 请求执行操作（计划尚未批准）";
inline constexpr std::string_view kPlanPermissionAllow = "允许一次";
inline constexpr std::string_view kPlanPermissionMarker = "pallixPlanPermission";
nlohmann::ordered_json build_question_outcome(const nlohmann::ordered_json& request,
                                              const std::optional<nlohmann::ordered_json>& answers);
}
