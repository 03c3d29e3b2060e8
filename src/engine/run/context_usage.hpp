// How full a model's context is, from one entry of an engine's per-model usage.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace engine::models {

// (tokens used, context window) when "contextWindow" is an integer above zero;
// tokens used is the sum of "inputTokens", "outputTokens",
// "cacheReadInputTokens" and "cacheCreationInputTokens", each counting zero
// when missing or not an integer.
std::optional<std::pair<std::int64_t, std::int64_t>> context_usage(const nlohmann::ordered_json& entry);
std::optional<std::pair<std::int64_t, std::int64_t>> context_usage(const nlohmann::json& entry);

}  // namespace engine::models
