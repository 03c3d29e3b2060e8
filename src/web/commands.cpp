// The web access and device commands of the desktop window; the status and
// device rows serve a remote browser too.
#include "core/bind_command.hpp"
#include "core/state.hpp"
#include "util/arg_record.hpp"
#include "web/web.hpp"

namespace {

// The rows a remote browser may call too: one reader and one body for both channels.
[[maybe_unused]] const bool web_commands_bound = [] {
  using dispatch::Scope;
  dispatch::bind_command("web_access_status", dispatch::read_no_args,
                         [](const Scope& s, const dispatch::NoArgs&) -> dispatch::Reply {
                           auto info = web::web_access_status(s.state);
                           if (!info) return dispatch::json(nullptr);
                           return web::to_json(*info);
                         });
  dispatch::bind_command("web_devices", dispatch::read_no_args,
                         [](const Scope& s, const dispatch::NoArgs&) { return web::list_web_devices(s.state); });
  dispatch::bind_command("web_device_approve", web::read_device_id_args, [](const Scope& s, const web::DeviceIdArgs& a) {
    return web::approve_web_device(s.state, a.id);
  });
  dispatch::bind_command("web_device_revoke", web::read_device_id_args, [](const Scope& s, const web::DeviceIdArgs& a) {
    return web::revoke_web_device(s.state, a.id);
  });
  return true;
}();

// A start waits for its bind and the settings: off the runtime's workers.
ORVANE_BIND_DEFERRED("web_access_start", [](dispatch::Context& ctx, const dispatch::Args&, dispatch::Deferred d) {
  auto* state = &ctx.state;
  dispatch::answer_blocking(std::move(d), [state]() -> dispatch::Reply {
    auto info = web::web_access_start(*state);
    if (!info) return dispatch::error(info.error());
    return web::to_json(*info);
  });
});

ORVANE_BIND_DEFERRED("web_access_stop", [](dispatch::Context& ctx, const dispatch::Args&, dispatch::Deferred d) {
  auto* state = &ctx.state;
  dispatch::answer_blocking(std::move(d), [state]() -> dispatch::Reply {
    web::web_access_stop(*state);
    return dispatch::json(nullptr);
  });
});

ORVANE_BIND("web_access_available_ips", [](dispatch::Context& ctx, const dispatch::Args&) -> dispatch::Reply {
  return web::to_json(web::web_access_available_ips(ctx.state));
});

ORVANE_BIND("web_access_rotate_token", [](dispatch::Context& ctx, const dispatch::Args&) -> dispatch::Reply {
  auto token = web::rotate_access_token(ctx.state);
  if (!token) return dispatch::error(token.error());
  return dispatch::json(*token);
});

ORVANE_BIND("web_device_rename", [](dispatch::Context& ctx, const dispatch::Args& a) -> dispatch::Reply {
  return dispatch::reply_of(web::rename_web_device(ctx.state, a.str("id"), a.str("name")));
});

ORVANE_BIND("rotate_web_pair_key", [](dispatch::Context& ctx, const dispatch::Args&) -> dispatch::Reply {
  auto key = web::rotate_web_pair_key(ctx.state);
  if (!key) return dispatch::error(key.error());
  return *key ? dispatch::json(**key) : dispatch::json(nullptr);
});

}  // namespace

namespace web {

util::strict_json::Read<DeviceIdArgs> read_device_id_args(const util::strict_json::Value& args) {
  namespace ar = util::arg_record;
  DeviceIdArgs a;
  return ar::finished(ar::read_record(args, "DeviceIdArgs", {ar::text("id", a.id)}), std::move(a));
}

}  // namespace web
