#include "web/dispatch/dispatch.hpp"

#include "core/command_table.hpp"
#include "core/runtime.hpp"
#include "util/result.hpp"

namespace web::dispatch {

const std::vector<std::string_view>& remote_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& spec : ::dispatch::command_table())
      if (!spec.remote_name.empty()) out.push_back(spec.remote_name);
    return out;
  }();
  return names;
}

std::vector<std::string_view> unbound_remote_names() {
  std::vector<std::string_view> out;
  for (auto name : remote_names())
    if (!::dispatch::find_remote(name)) out.push_back(name);
  return out;
}

util::Expected<const ::dispatch::RemoteRow*, Reply> find_row(std::string_view cmd) {
  // Every row is bound under a name of the table's remote column.
  if (const auto* row = ::dispatch::find_remote_row(cmd)) return row;
  // Spelt out: unexpected(error(...)) would deduce the inner type, and the
  // text would make a successful Reply.
  if (!::dispatch::find_remote_command(cmd)) return std::unexpected<Reply>(error("unknown command: " + std::string(cmd)));
  return std::unexpected<Reply>(error("command " + std::string(cmd) + " is not available yet"));
}

Reply run_row(const ::dispatch::RemoteRow& row, app::AppState& state, const Caller& caller,
              const util::strict_json::Value& args) {
  try {
    return row.handler(state, caller, args);
  } catch (const std::exception& e) {
    return error(e.what());
  }
}

void dispatch(app::AppState& state, const Caller& caller, std::string cmd, util::strict_json::Value args,
              std::function<void(Reply)> done, const std::shared_ptr<runtime::BlockingLane>& lane) {
  auto row = find_row(cmd);
  if (!row) return done(std::move(row).error());
  // Every body may block (settings, files, the database): none runs on the
  // thread that serves the sockets or on a runtime worker.
  auto held = std::make_shared<util::strict_json::Value>(std::move(args));
  auto body = [&state, row = *row, caller, held, done = std::move(done)] { done(run_row(*row, state, caller, *held)); };
  if (lane) runtime::spawn_blocking(lane, std::move(body));
  else runtime::spawn_blocking(std::move(body));
}

}  // namespace web::dispatch
