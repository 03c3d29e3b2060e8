// The shell's own commands.
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "app/setup.hpp"
#include "db/damage.hpp"
#include "platform/clipboard.hpp"
#include "platform/env.hpp"
#include "web/web.hpp"

namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Reply;
using json = nlohmann::json;

// Fixed in the handler; deliberately not read from the build's version.
ORVANE_BIND("host_app_version", [](Context&, const Args&) -> Reply { return json("0.2.0"); });

// Answers only when the restart failed; otherwise the process image is replaced.
ORVANE_BIND("restart_app", [](Context& ctx, const Args&) -> Reply {
  auto restarted = lib::restart_app(ctx.state);
  if (!restarted) return dispatch::error(restarted.error());
  return nullptr;
});

// What start-up found wrong with app.db and did about it, for the front end to
// show: the process's own record, the same on every call.
ORVANE_BIND("get_startup_notices", [](Context&, const Args&) -> Reply {
  dispatch::json out = dispatch::json::array();
  for (const auto& notice : db::startup_notices()) out.push_back(notice);
  return out;
});

ORVANE_BIND("clipboard_file_paths", [](Context&, const Args&) -> Reply {
  return json(platform::clipboard::file_paths(platform::env::get("DISPLAY")));
});

ORVANE_BIND("computer_use_permission_status", [](Context&, const Args&) -> Reply {
  return dispatch::json{{"accessibility", true}, {"screenRecording", true}, {"osPermissionsRequired", false}};
});

ORVANE_BIND("remote_control_active", [](Context&, const Args&) -> Reply {
  return json(web::remote_session_count() > 0);
});

// A remote browser has no clipboard of this desktop to read.
ORVANE_REMOTE_BIND_AT_ONCE("clipboard_file_paths",
                   [](app::AppState&, const dispatch::Caller&, const util::strict_json::Value&) -> Reply {
  return dispatch::json::array();
});

}  // namespace
