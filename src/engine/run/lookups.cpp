/*
 * Pulls strings out of loosely shaped JSON, skipping values of another type instead of throwing.
 */
#include "engine/run/lookups.hpp"

namespace engine::lookups {

std::optional<std::string> first_string(const nlohmann::ordered_json& values) {
  // Iterating a scalar would yield the scalar itself, so without this check a bare string would be
  // returned.
  if (!values.is_array() && !values.is_object()) return std::nullopt;
  for (const auto& v : values)
    if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::set<std::string> question_titles(const nlohmann::ordered_json& questions) {
  std::set<std::string> titles;
  if (!questions.is_array()) return titles;
  for (const auto& q : questions) {
    if (!q.is_object()) continue;
    auto it = q.find("question");
    if (it != q.end() && it->is_string()) titles.insert(it->get<std::string>());
  }
  return titles;
}

}  // namespace engine::lookups
