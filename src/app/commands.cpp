// The shell's own commands.
#include <nlohmann/json.hpp>

#include "core/bind_command.hpp"
#include "app/setup.hpp"
#include "db/damage.hpp"
#include "platform/clipboard.hpp"
#include "platform/env.hpp"
#include "web/web.hpp"

namespace {

using dispatch::NoArgs;
using dispatch::Reply;
using json = nlohmann::json;

[[maybe_unused]] const bool app_commands_bound = [] {
  using dispatch::bind_command;
  using dispatch::read_no_args;
  // Fixed in the handler; deliberately not read from the build's version.
  dispatch::bind_fixed_answer("host_app_version", dispatch::json("0.2.0"));

  // Answers only when the restart failed; otherwise the process image is replaced.
  bind_command("restart_app", read_no_args,
               [](const dispatch::Scope& s, const NoArgs&) { return lib::restart_app(s.state); });

  // What start-up found wrong with app.db and did about it, for the front end to
  // show: the process's own record, the same on every call.
  bind_command("get_startup_notices", read_no_args, [](const NoArgs&) {
    dispatch::json out = dispatch::json::array();
    for (const auto& notice : db::startup_notices()) out.push_back(notice);
    return Reply(std::move(out));
  });

  dispatch::bind_desktop_command("clipboard_file_paths", read_no_args, [](const NoArgs&) {
    return Reply(json(platform::clipboard::file_paths(platform::env::get("DISPLAY"))));
  });

  bind_command("computer_use_permission_status", read_no_args, [](const NoArgs&) {
    return Reply(dispatch::json{{"accessibility", true}, {"screenRecording", true}, {"osPermissionsRequired", false}});
  });

  bind_command("remote_control_active", read_no_args,
               [](const NoArgs&) { return Reply(json(web::remote_session_count() > 0)); });
  return true;
}();

// A remote browser has no clipboard of this desktop to read.
ORVANE_REMOTE_BIND_AT_ONCE("clipboard_file_paths",
                   [](app::AppState&, const dispatch::Caller&, const util::strict_json::Value&) -> Reply {
  return dispatch::json::array();
});

}  // namespace
