#include "skills_hub/registry.hpp"

#include <nlohmann/json.hpp>

namespace skills_hub::registry {

std::vector<nlohmann::ordered_json> parse_activity_lines(std::span<const std::string_view> pieces) {
  std::vector<nlohmann::ordered_json> out;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    auto value = nlohmann::ordered_json::parse(*it, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace skills_hub::registry
