// Reading one stored object by a table of keys, each required, defaulted (absent
// takes the default, null is refused) or nullable (absent and null both mean none).
#pragma once
#include <functional>
#include <initializer_list>
#include <string_view>

#include "util/strict_json.hpp"

namespace util::object_reader {

using util::strict_json::Read;
using util::strict_json::Value;

enum class Presence { Required, Defaulted, Nullable };

struct Key {
  std::string_view name;
  Presence presence;
  std::function<Read<void>(const Value&)> store;
};

template <class T, class R>
Key key(std::string_view name, Presence presence, T& out, R read) {
  return Key{name, presence, [&out, read](const Value& v) -> Read<void> {
               auto r = read(v);
               if (!r) return std::unexpected(std::move(r).error());
               out = std::move(*r);
               return {};
             }};
}

// Objects only: other values fail with "invalid type: ..., expected struct {record}".
// Unknown keys are skipped, a repeated one refused, and the first required key
// missing (in table order) fails with "missing field `{key}`".
Read<void> read_object(const Value& value, std::string_view record, std::initializer_list<Key> keys);

}  // namespace util::object_reader
