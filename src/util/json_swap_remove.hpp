// Removing a member of an order-keeping JSON object the way an index map's
// swap removal does, for files whose member order follows that rule.
#pragma once
#include <iterator>
#include <string>

namespace util {

// The last member takes the removed one's place; the others keep theirs.
template <class Json>
void swap_remove_member(Json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) return;
  Json out = Json::object();
  const auto last = std::prev(object.end());
  for (auto it = object.begin(); it != last; ++it) {
    if (it.key() == key)
      out[last.key()] = std::move(*last);
    else
      out[it.key()] = std::move(*it);
  }
  object = std::move(out);
}

}  // namespace util
