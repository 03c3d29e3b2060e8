#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/command_table.hpp"
#include "core/dispatch.hpp"
#include "util/arg_record.hpp"
#include "util/diag.hpp"

namespace dispatch {

namespace {
// Filled during static initialisation, before main; read-only afterwards.
std::map<std::string, RemoteRow, std::less<>>& remote_rows() {
  static std::map<std::string, RemoteRow, std::less<>> rows;
  return rows;
}

void add_remote_row(std::string_view name, RemoteHandler handler, bool at_once) {
  const CommandSpec* spec = find_remote_command(name);
  if (!spec) {
    diag::error(diag::Component::dispatch, "remote command {} is not in the command table", name);
    std::abort();
  }
  if (!remote_rows().emplace(std::string(name), RemoteRow{std::move(handler), at_once, spec}).second) {
    diag::error(diag::Component::dispatch, "remote command {} bound twice", name);
    std::abort();
  }
}
}  // namespace

Reply invalid_args(const util::strict_json::Error& error) {
  return dispatch::error("invalid args: " + util::arg_record::message(error));
}

void bind_remote(std::string_view name, RemoteHandler handler) { add_remote_row(name, std::move(handler), false); }

void bind_remote_at_once(std::string_view name, RemoteHandler handler) {
  add_remote_row(name, std::move(handler), true);
}

const RemoteRow* find_remote_row(std::string_view name) {
  auto& rows = remote_rows();
  auto it = rows.find(name);
  return it == rows.end() ? nullptr : &it->second;
}

const RemoteHandler* find_remote(std::string_view name) {
  const auto* row = find_remote_row(name);
  return row ? &row->handler : nullptr;
}

}  // namespace dispatch
