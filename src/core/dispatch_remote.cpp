#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/command_table.hpp"
#include "core/dispatch.hpp"
#include "util/arg_record.hpp"

namespace dispatch {

namespace {
// Filled during static initialisation, before main; read-only afterwards.
std::map<std::string, RemoteHandler, std::less<>>& remote_handlers() {
  static std::map<std::string, RemoteHandler, std::less<>> handlers;
  return handlers;
}
}  // namespace

Reply invalid_args(const util::strict_json::Error& error) {
  return dispatch::error("invalid args: " + util::arg_record::message(error));
}

void bind_remote(std::string_view name, RemoteHandler handler) {
  if (!find_remote_command(name)) {
    std::fprintf(stderr, "[dispatch] remote command %.*s is not in the command table\n", int(name.size()), name.data());
    std::abort();
  }
  if (!remote_handlers().emplace(std::string(name), std::move(handler)).second) {
    std::fprintf(stderr, "[dispatch] remote command %.*s bound twice\n", int(name.size()), name.data());
    std::abort();
  }
}

const RemoteHandler* find_remote(std::string_view name) {
  auto& handlers = remote_handlers();
  auto it = handlers.find(name);
  return it == handlers.end() ? nullptr : &it->second;
}

}  // namespace dispatch
