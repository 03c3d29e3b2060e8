/*
 * Reduces a usage entry to tokens used and window size, with one template serving both the ordered
 * and the plain nlohmann type. Without a usable window there is no result, while an unusable token
 * count merely adds nothing.
 */
#include "engine/run/context_usage.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace engine::models {

namespace {

// Any JSON integer that fits; a float, text or an unsigned beyond int64 counts as absent.
template <class Json>
std::optional<std::int64_t> integer_member(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  // Tested first because is_number_integer also holds for unsigned values, and reading one above
  // INT64_MAX as int64 would change its value silently.
  if (it->is_number_unsigned()) {
    auto n = it->template get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (it->is_number_integer()) return it->template get<std::int64_t>();
  return std::nullopt;
}

template <class Json>
std::optional<std::pair<std::int64_t, std::int64_t>> usage_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto window = integer_member(entry, "contextWindow");
  if (!window || *window <= 0) return std::nullopt;
  std::int64_t used = 0;
  // With contextWindow 200000, inputTokens 1000 and outputTokens 1.5 the result is (1000, 200000).
  for (auto key : {"inputTokens", "outputTokens", "cacheReadInputTokens", "cacheCreationInputTokens"})
    if (auto n = integer_member(entry, key)) used += *n;
  return std::pair{used, *window};
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> context_usage(const nlohmann::ordered_json& entry) {
  return usage_of(entry);
}

std::optional<std::pair<std::int64_t, std::int64_t>> context_usage(const nlohmann::json& entry) {
  return usage_of(entry);
}

}  // namespace engine::models
