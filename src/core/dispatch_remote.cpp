#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/command_table.hpp"
#include "core/dispatch.hpp"
#include "util/arg_record.hpp"
#include "util/diag.hpp"

namespace dispatch {

namespace {
// Filled during static initialisation, before main; read-only afterwards.
// A place for each row of the table, at the row's position, bound when its
// command is set: a map by name made a node and a copy of the name for each
// remote row before main.
std::vector<RemoteRow>& remote_rows() {
  static std::vector<RemoteRow> rows(command_table().size());
  return rows;
}

RemoteRow& remote_slot(const CommandSpec& spec) {
  return remote_rows()[static_cast<std::size_t>(&spec - command_table().data())];
}

void add_remote_row(std::string_view name, RemoteHandler handler, bool at_once) {
  const CommandSpec* spec = find_remote_command(name);
  if (!spec) {
    diag::error(diag::Component::dispatch, "remote command {} is not in the command table", name);
    std::abort();
  }
  RemoteRow& row = remote_slot(*spec);
  if (row.spec) {
    diag::error(diag::Component::dispatch, "remote command {} bound twice", name);
    std::abort();
  }
  row = RemoteRow{std::move(handler), at_once, spec};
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
  const CommandSpec* spec = find_remote_command(name);
  if (!spec) return nullptr;
  const RemoteRow& row = remote_slot(*spec);
  return row.spec ? &row : nullptr;
}

const RemoteHandler* find_remote(std::string_view name) {
  const auto* row = find_remote_row(name);
  return row ? &row->handler : nullptr;
}

}  // namespace dispatch
