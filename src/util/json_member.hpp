// Reading a member of a JSON value of any kind without throwing, and writing
// an optional value as JSON.
#pragma once
#include <optional>
#include <string_view>

namespace util {

// The member, or null when `v` is not an object or lacks it.
template <class Json>
const Json* json_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The value as JSON, or null when there is none.
template <class Json, class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace util
