// The provider model-list command, bound by name in the dispatcher.
#include "core/dispatch.hpp"
#include "provider_models/provider_models.hpp"

namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Deferred;
using dispatch::Reply;

Reply fetch_reply(const provider_models::FetchProviderModelsArgs& args) {
  auto list = provider_models::fetch_provider_models(args);
  if (!list) return dispatch::error(list.error());
  dispatch::json out;
  provider_models::to_json(out, *list);
  return Reply(std::move(out));
}

// The requests go one after the other and may take about a minute in all: the
// wait holds a blocking-pool thread, never a runtime worker.
ORVANE_BIND_DEFERRED("fetch_provider_models", [](Context&, const Args& a, Deferred d) {
  provider_models::FetchProviderModelsArgs args{a.str("baseUrl"), a.str("apiKey")};
  dispatch::answer_blocking(d, [args = std::move(args)]() -> Reply { return fetch_reply(args); });
});

ORVANE_REMOTE_BIND("fetch_provider_models",
                   [](app::AppState&, const dispatch::Caller&, const util::strict_json::Value& v) -> Reply {
                     return dispatch::with_args(provider_models::read_remote_args(v),
                                                [](provider_models::FetchProviderModelsArgs& a) { return fetch_reply(a); });
                   });

}  // namespace
