#include "web/dispatch/dispatch.hpp"

#include "core/command_table.hpp"
#include "core/runtime.hpp"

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

void dispatch(app::AppState& state, const Caller& caller, std::string cmd, util::strict_json::Value args,
              std::function<void(Reply)> done, const std::shared_ptr<runtime::BlockingLane>& lane) {
  if (!::dispatch::find_remote_command(cmd)) return done(error("unknown command: " + cmd));
  const auto* row = ::dispatch::find_remote(cmd);
  if (!row) return done(error("command " + cmd + " is not available yet"));
  // Every body may block (settings, files, the database): none runs on the
  // thread that serves the sockets or on a runtime worker.
  auto held = std::make_shared<util::strict_json::Value>(std::move(args));
  auto body = [&state, row, caller, held, done = std::move(done)] {
    Reply reply;
    try {
      reply = (*row)(state, caller, *held);
    } catch (const std::exception& e) {
      reply = error(e.what());
    }
    done(std::move(reply));
  };
  if (lane) runtime::spawn_blocking(lane, std::move(body));
  else runtime::spawn_blocking(std::move(body));
}

}  // namespace web::dispatch
