// The web access and device commands of the desktop window.
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "util/arg_record.hpp"
#include "web/web.hpp"

namespace {

dispatch::Reply web_bool_reply(const util::Result<bool>& r) {
  if (!r) return dispatch::error(r.error());
  return dispatch::json(*r);
}

dispatch::Reply web_status_reply(app::AppState& state) {
  auto info = web::web_access_status(state);
  if (!info) return dispatch::json(nullptr);
  return web::to_json(*info);
}

dispatch::Reply web_devices_reply(app::AppState& state) {
  auto list = web::list_web_devices(state);
  if (!list) return dispatch::error(list.error());
  return *list;
}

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

ORVANE_BIND("web_access_status",
            [](dispatch::Context& ctx, const dispatch::Args&) { return web_status_reply(ctx.state); });

ORVANE_BIND("web_access_available_ips", [](dispatch::Context& ctx, const dispatch::Args&) -> dispatch::Reply {
  return web::to_json(web::web_access_available_ips(ctx.state));
});

ORVANE_BIND("web_access_rotate_token", [](dispatch::Context& ctx, const dispatch::Args&) -> dispatch::Reply {
  auto token = web::rotate_access_token(ctx.state);
  if (!token) return dispatch::error(token.error());
  return dispatch::json(*token);
});

ORVANE_BIND("web_devices", [](dispatch::Context& ctx, const dispatch::Args&) { return web_devices_reply(ctx.state); });

ORVANE_BIND("web_device_approve", [](dispatch::Context& ctx, const dispatch::Args& a) -> dispatch::Reply {
  return web_bool_reply(web::approve_web_device(ctx.state, a.str("id")));
});

ORVANE_BIND("web_device_rename", [](dispatch::Context& ctx, const dispatch::Args& a) -> dispatch::Reply {
  return web_bool_reply(web::rename_web_device(ctx.state, a.str("id"), a.str("name")));
});

ORVANE_BIND("web_device_revoke", [](dispatch::Context& ctx, const dispatch::Args& a) -> dispatch::Reply {
  return web_bool_reply(web::revoke_web_device(ctx.state, a.str("id")));
});

ORVANE_BIND("rotate_web_pair_key", [](dispatch::Context& ctx, const dispatch::Args&) -> dispatch::Reply {
  auto key = web::rotate_web_pair_key(ctx.state);
  if (!key) return dispatch::error(key.error());
  return *key ? dispatch::json(**key) : dispatch::json(nullptr);
});

// ---- the remote rows ----

using WebRemoteValue = util::strict_json::Value;

ORVANE_REMOTE_BIND("web_access_status", [](app::AppState& s, const dispatch::Caller&, const WebRemoteValue&) {
  return web_status_reply(s);
});
ORVANE_REMOTE_BIND("web_devices", [](app::AppState& s, const dispatch::Caller&, const WebRemoteValue&) {
  return web_devices_reply(s);
});
ORVANE_REMOTE_BIND("web_device_approve",
                   [](app::AppState& s, const dispatch::Caller&, const WebRemoteValue& v) -> dispatch::Reply {
                     return dispatch::with_args(web::read_device_id_args(v), [&](web::DeviceIdArgs& a) {
                       return web_bool_reply(web::approve_web_device(s, a.id));
                     });
                   });
ORVANE_REMOTE_BIND("web_device_revoke",
                   [](app::AppState& s, const dispatch::Caller&, const WebRemoteValue& v) -> dispatch::Reply {
                     return dispatch::with_args(web::read_device_id_args(v), [&](web::DeviceIdArgs& a) {
                       return web_bool_reply(web::revoke_web_device(s, a.id));
                     });
                   });

}  // namespace

namespace web {

util::strict_json::Read<DeviceIdArgs> read_device_id_args(const util::strict_json::Value& args) {
  namespace ar = util::arg_record;
  DeviceIdArgs a;
  return ar::finished(ar::read_record(args, "DeviceIdArgs", {ar::text("id", a.id)}), std::move(a));
}

}  // namespace web
