#include "core/bind_command.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/command_table.hpp"
#include "util/arg_record.hpp"

namespace dispatch {

namespace {
// Filled during static initialisation, before main; read-only afterwards.
std::map<std::string, RecordProbe, std::less<>>& record_readers() {
  static std::map<std::string, RecordProbe, std::less<>> readers;
  return readers;
}
}  // namespace

const RecordProbe* find_record_reader(std::string_view name) {
  auto& readers = record_readers();
  auto it = readers.find(name);
  return it == readers.end() ? nullptr : &it->second;
}

util::strict_json::Read<NoArgs> read_no_args(const util::strict_json::Value&) {
  static const util::strict_json::Value none = [] {
    util::strict_json::Value v;
    v.kind = util::strict_json::Value::Kind::Object;
    return v;
  }();
  // Read as a record of no fields, so the table check sees what it reads.
  if (auto r = util::arg_record::read_record(none, "NoArgs", {}); !r) return std::unexpected(std::move(r).error());
  return NoArgs{};
}

namespace binding {

Reply desktop_invalid_args(std::string_view command, const util::strict_json::Error& error) {
  auto message = util::arg_record::message(error);
  if (error.path.empty() || error.path.front() == '[') return dispatch::error(std::move(message));
  auto key = std::string_view(error.path).substr(0, error.path.find_first_of(".["));
  return dispatch::error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, message));
}

std::string_view register_reader(std::string_view name, RecordProbe probe) {
  const CommandSpec* spec = find_command(name);
  if (!spec || !record_readers().emplace(std::string(name), std::move(probe)).second) {
    std::fprintf(stderr, "[dispatch] command %.*s has no row or a second reader\n", int(name.size()), name.data());
    std::abort();
  }
  return spec->remote_name;
}

util::strict_json::Value record_value(const Args& args) { return util::strict_json::from_json(args.raw()); }

}  // namespace binding
}  // namespace dispatch
