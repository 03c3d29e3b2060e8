// Bindings of the plugin host commands: the main window and the chat
// application probe ("host:window"), the engines and their models
// ("host:models"). Each acts for the plugin plugins::acting_plugin names; the
// display and the engine detection are blocking work.
#include <fmt/format.h>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "plugin_host/models.hpp"
#include "plugin_host/window_api.hpp"
#include "plugins/access.hpp"
#include "plugins/acting.hpp"
#include "plugins/args.hpp"
#include "util/arg_record.hpp"

namespace plugin_host {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Deferred;
using dispatch::json;
using dispatch::Reply;

Reply engines_reply(const std::string& id) {
  auto engines = plugin_list_engines(id);
  if (!engines) return dispatch::error(engines.error());
  json list = json::array();
  for (auto& info : *engines) {
    json entry;
    engine::to_json(entry, info);
    list.push_back(std::move(entry));
  }
  return list;
}


ORVANE_BIND_DEFERRED("plugin_window_state", [](Context& ctx, const Args& a, Deferred d) {
  plugins::for_acting_plugin(ctx, a, std::move(d), [&](const std::string& id, Deferred d) {
    dispatch::answer_blocking(std::move(d), [windows = ctx.state.windows, id] {
      return dispatch::json_reply_of(window_snapshot(windows.get(), id));
    });
  });
});

ORVANE_BIND_DEFERRED("plugin_window_set_normal_bounds", [](Context& ctx, const Args& a, Deferred d) {
  plugins::for_acting_plugin(ctx, a, std::move(d), [&](const std::string& id, Deferred d) {
    auto bounds = read_window_bounds(util::strict_json::from_json(a.value("bounds")));
    if (!bounds)
      return d.answer(dispatch::error(fmt::format("invalid args `bounds` for command `{}`: {}", ctx.command,
                                                  util::arg_record::message(bounds.error()))));
    dispatch::answer_blocking(std::move(d), [windows = ctx.state.windows, id, b = *bounds] {
      return dispatch::json_reply_of(set_normal_bounds(windows.get(), id, b));
    });
  });
});

ORVANE_BIND_DEFERRED("plugin_window_sample_wechat", [](Context& ctx, const Args& a, Deferred d) {
  plugins::for_acting_plugin(ctx, a, std::move(d), [&](const std::string& id, Deferred d) {
    dispatch::answer_blocking(std::move(d), [id] { return dispatch::json_reply_of(sample_wechat(id)); });
  });
});

ORVANE_BIND_DEFERRED("plugin_list_engines", [](Context& ctx, const Args& a, Deferred d) {
  plugins::for_acting_plugin(ctx, a, std::move(d), [&](const std::string& id, Deferred d) {
    // Detection on this worker itself: the engine core's own road would wait
    // here for a second task of the same pool.
    dispatch::answer_blocking(std::move(d), [id] { return engines_reply(id); });
  });
});

ORVANE_BIND_DEFERRED("plugin_list_engine_models", [](Context& ctx, const Args& a, Deferred d) {
  plugins::for_acting_plugin(ctx, a, std::move(d), [&](const std::string& id, Deferred d) {
    dispatch::answer_blocking(std::move(d), [db = ctx.state.db, id, engine = a.str("engine"),
                                             workspace = a.opt_str("workspace")] {
      return dispatch::json_reply_of(plugin_list_engine_models(db.get(), id, engine, workspace));
    });
  });
});

ORVANE_BIND_DEFERRED("plugin_model_catalog", [](Context& ctx, const Args& a, Deferred d) {
  plugins::for_acting_plugin(ctx, a, std::move(d), [&](const std::string& id, Deferred d) {
    dispatch::answer_blocking(std::move(d), [db = ctx.state.db, id, workspace = a.opt_str("workspace"),
                                             refresh = a.opt_boolean("refreshProviders").value_or(false)] {
      return dispatch::json_reply_of(plugin_model_catalog(db.get(), id, workspace, refresh));
    });
  });
});

// ---- the remote rows: the remote dispatcher already runs them on the blocking pool ----

using RemoteValue = util::strict_json::Value;

ORVANE_REMOTE_BIND("plugin_list_engines",
                   [](app::AppState&, const dispatch::Caller& caller, const RemoteValue& v) -> Reply {
                     return dispatch::with_args(plugins::args::read_plugin_host_args(v),
                                                [&](plugins::args::PluginHostArgs& a) -> Reply {
                                                  auto id = plugins::acting_plugin(caller, a.plugin_id);
                                                  if (!id) return dispatch::error(id.error());
                                                  return engines_reply(*id);
                                                });
                   });
ORVANE_REMOTE_BIND("plugin_list_engine_models",
                   [](app::AppState& s, const dispatch::Caller& caller, const RemoteValue& v) -> Reply {
                     return dispatch::with_args(plugins::args::read_plugin_engine_args(v),
                                                [&](plugins::args::PluginEngineArgs& a) -> Reply {
                                                  auto id = plugins::acting_plugin(caller, a.plugin_id);
                                                  if (!id) return dispatch::error(id.error());
                                                  return dispatch::json_reply_of(plugin_list_engine_models(
                                                      s.db.get(), *id, a.engine, a.workspace));
                                                });
                   });
ORVANE_REMOTE_BIND("plugin_model_catalog",
                   [](app::AppState& s, const dispatch::Caller& caller, const RemoteValue& v) -> Reply {
                     return dispatch::with_args(plugins::args::read_plugin_catalog_args(v),
                                                [&](plugins::args::PluginCatalogArgs& a) -> Reply {
                                                  auto id = plugins::acting_plugin(caller, a.plugin_id);
                                                  if (!id) return dispatch::error(id.error());
                                                  return dispatch::json_reply_of(plugin_model_catalog(s.db.get(), *id, a.workspace,
                                                                                         a.refresh_providers));
                                                });
                   });

}  // namespace
}  // namespace plugin_host
