#include "bots/object_reader.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "util/utf8.hpp"

namespace bots::detail {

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
                                if (list[i]->presence == Presence::Nullable && v.is_null()) return {};
                                return list[i]->store(v);
                              });
  if (!seen) return std::unexpected(std::move(seen).error());
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i]->presence == Presence::Required && !(*seen)[i])
      return std::unexpected(sj::missing_field(value, list[i]->name));
  return {};
}

util::Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = platform::file_read::read_capped(path, SIZE_MAX);
  if (!bytes) {
    const auto& e = bytes.error();
    return util::fail(e.error != 0 ? std::strerror(e.error) : "not a regular file");
  }
  if (!util::valid_utf8(*bytes)) return util::fail("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

}  // namespace bots::detail
