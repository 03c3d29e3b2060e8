// The relay commands, one reader and one body for the desktop and the remote
// dispatcher, but for the deployment pack: a remote caller writes it only where
// its file commands may write, the desktop's own page where its user picked.
#include "core/bind_command.hpp"
#include "core/context/config.hpp"
#include "core/state.hpp"
#include "files/guard.hpp"
#include "relay/deploy.hpp"
#include "relay/relay.hpp"
#include "util/arg_record.hpp"

namespace relay {
namespace {

namespace ar = util::arg_record;
using util::strict_json::Read;
using util::strict_json::Value;

Read<RelayArgs> read_relay_args(const Value& v) {
  RelayArgs a;
  return ar::finished(ar::read_record(v, "RelayArgs", {ar::text("url", a.url), ar::text("key", a.key)}), std::move(a));
}

struct RelayUnattendedArgs {
  bool enabled = false;
};
Read<RelayUnattendedArgs> read_unattended_args(const Value& v) {
  RelayUnattendedArgs a;
  return ar::finished(ar::read_record(v, "RelayUnattendedArgs", {ar::flag("enabled", a.enabled)}), std::move(a));
}

struct RelayDeployArgs {
  std::string token;
  std::optional<std::string> account_id;
};
Read<RelayDeployArgs> read_deploy_args(const Value& v) {
  RelayDeployArgs a;
  return ar::finished(
      ar::read_record(v, "RelayDeployArgs", {ar::text("token", a.token), ar::opt_text("accountId", a.account_id)}),
      std::move(a));
}

struct RelayDeployPackArgs {
  std::string path;
  std::optional<std::string> key;
};
Read<RelayDeployPackArgs> read_deploy_pack_args(const Value& v) {
  RelayDeployPackArgs a;
  return ar::finished(ar::read_record(v, "RelayDeployPackArgs", {ar::text("path", a.path), ar::opt_text("key", a.key)}),
                      std::move(a));
}

using dispatch::NoArgs;
using dispatch::Scope;

[[maybe_unused]] const bool relay_commands_bound = [] {
  // A start waits for the web server's bind and the settings: off the runtime's workers.
  dispatch::bind_command_blocking("web_relay_start", read_relay_args, [](const Scope& s, const RelayArgs& a) {
    return web_relay_start(s.state, a.url, a.key);
  });
  dispatch::bind_command("web_relay_stop", dispatch::read_no_args,
                         [](const Scope& s, const NoArgs&) { return web_relay_stop(s.state); });
  dispatch::bind_command("web_relay_status", dispatch::read_no_args, [](const Scope& s, const NoArgs&) -> dispatch::Reply {
    auto info = web_relay_status(s.state);
    if (!info) return dispatch::json(nullptr);
    return to_json(*info);
  });
  dispatch::bind_command("web_relay_unattended_set", read_unattended_args,
                         [](const Scope& s, const RelayUnattendedArgs& a) { return set_unattended(s.state, a.enabled); });
  // A deployment is a series of requests of up to a minute each: off the runtime's workers.
  dispatch::bind_command_blocking("relay_deploy", read_deploy_args, [](const RelayDeployArgs& a) {
    return deploy_worker(a.token, a.account_id, context::kCloudflareApiBase, context::kWorkersDomain);
  });
  dispatch::bind_desktop_command("relay_deploy_pack", read_deploy_pack_args,
                                 [](const RelayDeployPackArgs& a) { return write_deploy_pack(a.path, a.key); });
  return true;
}();

// The remote dispatcher already runs its rows on the blocking pool.
ORVANE_REMOTE_BIND("relay_deploy_pack", [](app::AppState& s, const dispatch::Caller&, const Value& v) {
  return dispatch::with_args(read_deploy_pack_args(v), [&](RelayDeployPackArgs& a) -> dispatch::Reply {
    if (!s.db) return dispatch::error(app::kDatabaseNotOpen);
    auto place = files::confine_path(a.path, *s.db);
    if (!place) return dispatch::error(place.error());
    return dispatch::reply_of(write_deploy_pack(place->native(), a.key));
  });
});

}  // namespace
}  // namespace relay
