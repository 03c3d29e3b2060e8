// Provider configuration commands. Arguments arrive already checked against the
// command table; failures answer their error text.
#include "core/dispatch.hpp"
#include "config/args.hpp"
#include "config/store.hpp"

namespace {

ORVANE_BIND("get_cli_config", [](dispatch::Context&, const dispatch::Args&) -> dispatch::Reply {
  auto doc = config::load_cli_config();
  if (!doc) return dispatch::error(doc.error());
  return config::to_json(*doc);
});

ORVANE_BIND("upsert_provider", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  // "json" is any value, kept with its key order.
  config::ProviderRecord record = a.value("json");
  return dispatch::reply_of(config::upsert_provider(config::Locations::current(), a.str("engine"), a.str("id"),
                                              std::move(record)));
});

ORVANE_BIND("delete_provider", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return dispatch::reply_of(config::delete_provider(config::Locations::current(), a.str("engine"), a.str("id")));
});

ORVANE_BIND("set_current_provider", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return dispatch::reply_of(config::set_current_provider(config::Locations::current(), a.str("engine"), a.str("id")));
});

ORVANE_BIND("reorder_providers", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return dispatch::reply_of(config::reorder_providers(config::Locations::current(), a.str("engine"), a.strings("ids")));
});

ORVANE_BIND("set_engine_enabled", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return dispatch::reply_of(
      config::set_engine_enabled(config::Locations::current(), a.str("engine"), a.boolean("enabled")));
});

// ---- the remote rows ----

using RemoteArgs = util::strict_json::Value;

ORVANE_REMOTE_BIND("get_cli_config", [](app::AppState&, const dispatch::Caller&, const RemoteArgs&) -> dispatch::Reply {
  auto doc = config::load_cli_config();
  if (!doc) return dispatch::error(doc.error());
  return config::to_json(*doc);
});
ORVANE_REMOTE_BIND("upsert_provider", [](app::AppState&, const dispatch::Caller&, const RemoteArgs& v) -> dispatch::Reply {
  return dispatch::with_args(config::read_upsert_provider_args(v), [](config::UpsertProviderArgs& a) {
    config::ProviderRecord record = util::strict_json::to_ordered_json(a.json);
    return dispatch::reply_of(config::upsert_provider(config::Locations::current(), a.engine, a.id, std::move(record)));
  });
});
ORVANE_REMOTE_BIND("delete_provider", [](app::AppState&, const dispatch::Caller&, const RemoteArgs& v) -> dispatch::Reply {
  return dispatch::with_args(config::read_engine_id_args(v), [](config::EngineIdArgs& a) {
    return dispatch::reply_of(config::delete_provider(config::Locations::current(), a.engine, a.id));
  });
});
ORVANE_REMOTE_BIND("set_current_provider",
                   [](app::AppState&, const dispatch::Caller&, const RemoteArgs& v) -> dispatch::Reply {
                     return dispatch::with_args(config::read_engine_id_args(v), [](config::EngineIdArgs& a) {
                       return dispatch::reply_of(config::set_current_provider(config::Locations::current(), a.engine, a.id));
                     });
                   });
ORVANE_REMOTE_BIND("reorder_providers", [](app::AppState&, const dispatch::Caller&, const RemoteArgs& v) -> dispatch::Reply {
  return dispatch::with_args(config::read_reorder_providers_args(v), [](config::ReorderProvidersArgs& a) {
    return dispatch::reply_of(config::reorder_providers(config::Locations::current(), a.engine, a.ids));
  });
});
ORVANE_REMOTE_BIND("set_engine_enabled", [](app::AppState&, const dispatch::Caller&, const RemoteArgs& v) -> dispatch::Reply {
  return dispatch::with_args(config::read_set_engine_enabled_args(v), [](config::SetEngineEnabledArgs& a) {
    return dispatch::reply_of(config::set_engine_enabled(config::Locations::current(), a.engine, a.enabled));
  });
});

}  // namespace
