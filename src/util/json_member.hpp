// Reading a member of a JSON value of any kind without throwing.
#pragma once
#include <string_view>

namespace util {

// The member, or null when `v` is not an object or lacks it.
template <class Json>
const Json* json_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace util
