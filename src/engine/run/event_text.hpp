// Small text rules that several engines' event readers share: tool titles
// with a detail, the error text of an event, and the plan-mode test.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace engine {

struct LaunchRequest;

// name + " · " + the trimmed detail, cut to 120 characters, when the detail is
// present, not blank and not the name itself; otherwise the name.
std::string title_with_detail(std::string_view name, const std::optional<std::string>& detail);

// The first non-blank (trimmed) of: `errorMessage` of each nested member in
// order, the event's own `errorMessage`, `error.message`, then `error` of each
// nested member in order.
std::optional<std::string> error_message_of(const nlohmann::json& event, const std::vector<std::string>& nested);
std::optional<std::string> error_message_of(const nlohmann::ordered_json& event,
                                            const std::vector<std::string>& nested);

// The permission mode is exactly "plan".
bool is_plan_mode(const std::optional<std::string>& permission_mode);
bool is_plan_mode(const LaunchRequest& request);

}  // namespace engine
