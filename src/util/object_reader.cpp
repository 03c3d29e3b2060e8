/*
 * Reads an object in one pass: the key table becomes a name list for the field walk, each known
 * member goes to its key's store function, and the walk's record of seen keys then shows which
 * required one is missing.
 */
#include "util/object_reader.hpp"

#include <vector>

#include <fmt/format.h>

namespace util::object_reader {

Read<void> read_object(const Value& value, std::string_view record, std::initializer_list<Key> keys) {
  namespace sj = util::strict_json;
  std::vector<std::string_view> names;
  std::vector<const Key*> list;
  for (const auto& k : keys) {
    names.push_back(k.name);
    list.push_back(&k);
  }
  sj::FieldTable table(std::move(names));
  auto seen = sj::read_fields(value, table, fmt::format("struct {}", record),
                              [&](std::size_t i, const Value& v) -> Read<void> {
                                // A null for a nullable key counts as seen but leaves the target
                                // untouched.
                                if (list[i]->presence == Presence::Nullable && v.is_null()) return {};
                                return list[i]->store(v);
                              });
  if (!seen) return std::unexpected(std::move(seen).error());
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i]->presence == Presence::Required && !(*seen)[i])
      return std::unexpected(sj::missing_field(value, list[i]->name));
  return {};
}

}  // namespace util::object_reader
