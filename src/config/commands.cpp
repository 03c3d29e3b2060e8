// Provider configuration commands. Arguments arrive already checked against the
// command table; failures answer their error text.
#include "core/dispatch.hpp"
#include "config/store.hpp"

namespace {

dispatch::Reply status_reply(const util::Status& s) {
  if (!s) return dispatch::error(s.error());
  return dispatch::json(nullptr);
}

ORVANE_BIND("get_cli_config", [](dispatch::Context&, const dispatch::Args&) -> dispatch::Reply {
  auto doc = config::load_cli_config();
  if (!doc) return dispatch::error(doc.error());
  return config::to_json(*doc);
});

ORVANE_BIND("upsert_provider", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  // "json" is any value, kept with its key order.
  config::ProviderRecord record = a.value("json");
  return status_reply(config::upsert_provider(config::Locations::current(), a.str("engine"), a.str("id"),
                                              std::move(record)));
});

ORVANE_BIND("delete_provider", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return status_reply(config::delete_provider(config::Locations::current(), a.str("engine"), a.str("id")));
});

ORVANE_BIND("set_current_provider", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return status_reply(config::set_current_provider(config::Locations::current(), a.str("engine"), a.str("id")));
});

ORVANE_BIND("reorder_providers", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return status_reply(config::reorder_providers(config::Locations::current(), a.str("engine"), a.strings("ids")));
});

ORVANE_BIND("set_engine_enabled", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return status_reply(
      config::set_engine_enabled(config::Locations::current(), a.str("engine"), a.boolean("enabled")));
});

}  // namespace
