// The relay commands of the desktop window, and the same bodies as the remote
// dispatcher reaches them.
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "core/context/config.hpp"
#include "files/guard.hpp"
#include "relay/deploy.hpp"
#include "relay/relay.hpp"
#include "util/arg_record.hpp"

namespace relay {

namespace {

}  // namespace

dispatch::Reply start_reply(app::AppState& state, const std::string& url, const std::string& key) {
  auto info = web_relay_start(state, url, key);
  if (!info) return dispatch::error(info.error());
  return to_json(*info);
}

dispatch::Reply stop_reply(app::AppState& state) { return dispatch::reply_of(web_relay_stop(state)); }

dispatch::Reply status_json(app::AppState& state) {
  auto info = web_relay_status(state);
  if (!info) return dispatch::json(nullptr);
  return to_json(*info);
}

dispatch::Reply unattended_reply(app::AppState& state, bool enabled) {
  return dispatch::reply_of(set_unattended(state, enabled));
}

dispatch::Reply deploy_reply(std::string_view token, std::optional<std::string_view> account_id) {
  auto done = deploy_worker(token, account_id, context::kCloudflareApiBase, context::kWorkersDomain);
  if (!done) return dispatch::error(done.error());
  return to_json(*done);
}

dispatch::Reply deploy_pack_reply(std::string_view path, std::optional<std::string_view> key) {
  auto done = write_deploy_pack(path, key);
  if (!done) return dispatch::error(done.error());
  return dispatch::json(*done);
}

dispatch::Reply remote_command(app::AppState& state, std::string_view name, const util::strict_json::Value& args) {
  namespace ar = util::arg_record;
  auto as_result = [](dispatch::Reply reply) { return reply; };
  if (name == "web_relay_start") {
    RelayArgs a;
    auto read = ar::read_record(args, "RelayArgs", {ar::text("url", a.url), ar::text("key", a.key)});
    if (!read) return dispatch::invalid_args(read.error());
    return as_result(start_reply(state, a.url, a.key));
  }
  if (name == "web_relay_stop") return as_result(stop_reply(state));
  if (name == "web_relay_status") return as_result(status_json(state));
  if (name == "web_relay_unattended") {
    bool enabled = false;
    auto read = ar::read_record(args, "RelayUnattendedArgs", {ar::flag("enabled", enabled)});
    if (!read) return dispatch::invalid_args(read.error());
    return as_result(unattended_reply(state, enabled));
  }
  if (name == "relay_deploy_pack") {
    std::string path;
    std::optional<std::string> key;
    auto read = ar::read_record(args, "RelayDeployPackArgs", {ar::text("path", path), ar::opt_text("key", key)});
    if (!read) return dispatch::invalid_args(read.error());
    // A remote caller writes the pack only where its file commands may write;
    // the desktop's own page writes where its user picked.
    if (!state.db) return dispatch::error("database is not open");
    auto place = files::confine_path(path, *state.db);
    if (!place) return dispatch::error(place.error());
    return as_result(deploy_pack_reply(place->native(), key));
  }
  if (name == "relay_deploy") {
    std::string token;
    std::optional<std::string> account_id;
    auto read = ar::read_record(args, "RelayDeployArgs", {ar::text("token", token), ar::opt_text("accountId", account_id)});
    if (!read) return dispatch::invalid_args(read.error());
    return as_result(deploy_reply(token, account_id));
  }
  return dispatch::error("unknown relay command: " + std::string(name));
}

}  // namespace relay

namespace {

// A start waits for the web server's bind and the settings: off the runtime's workers.
ORVANE_BIND_DEFERRED("web_relay_start", [](dispatch::Context& ctx, const dispatch::Args& a, dispatch::Deferred d) {
  auto* state = &ctx.state;
  dispatch::answer_blocking(std::move(d), [state, url = a.str("url"), key = a.str("key")]() -> dispatch::Reply {
    return relay::start_reply(*state, url, key);
  });
});

ORVANE_BIND("web_relay_stop", [](dispatch::Context& ctx, const dispatch::Args&) -> dispatch::Reply {
  return relay::stop_reply(ctx.state);
});

ORVANE_BIND("web_relay_status", [](dispatch::Context& ctx, const dispatch::Args&) -> dispatch::Reply {
  return relay::status_json(ctx.state);
});

ORVANE_BIND("web_relay_unattended_set", [](dispatch::Context& ctx, const dispatch::Args& a) -> dispatch::Reply {
  return relay::unattended_reply(ctx.state, a.boolean("enabled"));
});

// A deployment is a series of requests of up to a minute each: off the runtime's workers.
ORVANE_BIND_DEFERRED("relay_deploy", [](dispatch::Context&, const dispatch::Args& a, dispatch::Deferred d) {
  dispatch::answer_blocking(std::move(d), [token = a.str("token"), account = a.opt_str("accountId")]() -> dispatch::Reply {
    return relay::deploy_reply(token, account);
  });
});

ORVANE_BIND("relay_deploy_pack", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return relay::deploy_pack_reply(a.str("path"), a.opt_str("key"));
});

// The remote dispatcher's rows; it already runs them on the blocking pool.
#define ORVANE_RELAY_REMOTE_ROW(name)                                                                    \
  ORVANE_REMOTE_BIND(name, [](app::AppState& s, const dispatch::Caller&, const util::strict_json::Value& v) { \
    return relay::remote_command(s, name, v);                                                            \
  })
ORVANE_RELAY_REMOTE_ROW("web_relay_start");
ORVANE_RELAY_REMOTE_ROW("web_relay_stop");
ORVANE_RELAY_REMOTE_ROW("web_relay_status");
ORVANE_RELAY_REMOTE_ROW("web_relay_unattended");
ORVANE_RELAY_REMOTE_ROW("relay_deploy_pack");
ORVANE_RELAY_REMOTE_ROW("relay_deploy");
#undef ORVANE_RELAY_REMOTE_ROW

}  // namespace
