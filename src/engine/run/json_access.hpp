// Reading what an agent sent without throwing: agents put any JSON kind in any
// member, so every read checks the kind first.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace engine::json_access {

using Json = nlohmann::ordered_json;

// The member, or null when `v` is not an object or lacks it.
inline const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The member itself, or a null value when `v` is not an object or lacks it.
inline const Json& field(const Json& v, std::string_view key) {
  static const Json null;
  auto* found = member(v, key);
  return found ? *found : null;
}

inline Json object_of(std::initializer_list<std::pair<const char*, Json>> members) {
  Json o = Json::object();
  for (auto& [k, v] : members) o[k] = v;
  return o;
}

// Only a JSON integer that is not negative; a float or text counts as absent.
inline std::optional<std::uint64_t> non_negative(const Json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

}  // namespace engine::json_access
