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

// The value as JSON, or null when there is none: for a member that an answer
// always carries.
template <class Json, class Maybe>
Json json_or_null(const Maybe& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The member set to the value, or left out when there is none: for a member
// that an answer carries only when it has something to say.
template <class Json, class Maybe>
void set_if_present(Json& out, const char* key, const Maybe& value) {
  if (value) out[key] = *value;
}

}  // namespace util
