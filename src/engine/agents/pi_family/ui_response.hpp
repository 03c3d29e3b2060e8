// The user's answer to a pi-family extension dialog as its `extension_ui_response` line.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace engine::pi_family {
nlohmann::ordered_json build_extension_ui_response(std::string_view method, std::string_view request_id,
                                                   const std::optional<nlohmann::ordered_json>& answers);
}
