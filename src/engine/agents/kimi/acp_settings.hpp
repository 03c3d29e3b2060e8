// What the Kimi ACP turn sets on the agent session before its prompt: the
// model, the thinking level and the session mode. Pure functions.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/run/adapter.hpp"

namespace engine::kimi_acp {

inline constexpr std::array<std::string_view, 9> kThinkingLevels{"off",  "none", "minimal", "low",  "medium",
                                                                 "high", "xhigh", "max",    "ultra"};
// The model the agent is told when the provider brings its own through the
// session command's environment.
inline constexpr std::string_view kEnvModelSentinel = "__kimi_env_model__";

std::optional<std::string> session_model(const std::optional<std::string>& model, const ProcessCommand& command);
std::string thinking_value(std::string_view effort, const nlohmann::ordered_json& session_result);
std::string mode_id(const std::optional<std::string>& permission_mode);

std::optional<std::string> option_value(const nlohmann::ordered_json& option);
bool has_option_value(const nlohmann::ordered_json& options, std::string_view text);
std::optional<std::size_t> level_index(std::string_view text);
bool is_known_level(std::string_view text);
std::size_t level_distance(std::string_view value, std::string_view effort);

}  // namespace engine::kimi_acp
