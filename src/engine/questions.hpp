// Questions of the engines: the one question form the user interface shows,
// the converters from each session engine's own questions, and the builders
// that turn the user's answers into each engine's reply.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace engine::question_forms {

using json = nlohmann::ordered_json;

inline constexpr std::string_view kDefaultHeader = "提问";

json grok_forms(const json& questions);
// The message split at line feeds (a CR before the LF dropped, no empty last line).
std::vector<std::string> message_lines(std::string_view message);
util::Result<json> kimi_choices(const json& choices);
util::Result<json> kimi_forms(const json& order, const json& properties, const std::vector<std::string>& lines);
json dsh_forms(const json& questions);
json opencode_forms(const json& questions);

}  // namespace engine::question_forms

namespace engine::kimi_acp {
util::Result<nlohmann::ordered_json> answer_elicitation(const nlohmann::ordered_json& context,
                                                        const std::optional<nlohmann::ordered_json>& answers);
}
namespace engine::grok_acp {
util::Result<nlohmann::ordered_json> answer_question(const nlohmann::ordered_json& context,
                                                     const std::optional<nlohmann::ordered_json>& answers);
}
namespace engine::minimax_acp {
util::Result<nlohmann::ordered_json> answer_permission(const nlohmann::ordered_json& context,
                                                       const std::optional<nlohmann::ordered_json>& answers);
}
namespace engine::pi_family {
nlohmann::ordered_json build_extension_ui_response(std::string_view method, std::string_view request_id,
                                                   const std::optional<nlohmann::ordered_json>& answers);
}
namespace engine::opencode_session {
std::optional<nlohmann::ordered_json> build_question_answers(const nlohmann::ordered_json& request,
                                                             const nlohmann::ordered_json& answers);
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
namespace engine::codex_app {
std::string new_async_question_id();
util::Result<nlohmann::ordered_json> answer_async_question(const nlohmann::ordered_json& context,
                                                           const std::string& request_id,
                                                           const std::optional<nlohmann::ordered_json>& answers);
util::Result<nlohmann::ordered_json> answer_parked_question(const nlohmann::ordered_json& context,
                                                            const std::optional<nlohmann::ordered_json>& answers);
}  // namespace engine::codex_app
