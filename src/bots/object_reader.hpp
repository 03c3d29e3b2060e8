// What the bot readers share: reading one stored object by a table of keys,
// each required, defaulted (absent takes the default, null is refused) or
// nullable (absent and null both mean none); and reading a whole UTF-8 file.
#pragma once
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace bots::detail {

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

// The whole file, when it is UTF-8; the failure is the system's text.
util::Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace bots::detail
