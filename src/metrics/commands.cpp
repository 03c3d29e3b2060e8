// The four diagnostics commands.
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/event_sink.hpp"
#include "metrics/metrics.hpp"
#include "core/state.hpp"

namespace metrics {
namespace {

dispatch::Reply unavailable() { return dispatch::error("metrics cache unavailable"); }

template <class T>
dispatch::Reply reply(util::Result<T> r) {
  if (!r) return dispatch::error(r.error());
  return dispatch::json(*r);
}

ORVANE_BIND("app_metrics", [](dispatch::Context& ctx, const dispatch::Args&) -> dispatch::Reply {
  if (!ctx.state.metrics) return unavailable();
  return reply(app_metrics(*ctx.state.metrics));
});

ORVANE_BIND("performance_diagnostics", [](dispatch::Context& ctx, const dispatch::Args&) -> dispatch::Reply {
  if (!ctx.state.metrics) return unavailable();
  return reply(performance_diagnostics(*ctx.state.metrics));
});

ORVANE_BIND("performance_diagnostics_enabled",
            [](dispatch::Context& ctx, const dispatch::Args&) -> dispatch::Reply {
              if (!ctx.state.metrics) return unavailable();
              return reply(performance_diagnostics_enabled(*ctx.state.metrics));
            });

ORVANE_BIND("performance_diagnostics_set_enabled",
            [](dispatch::Context& ctx, const dispatch::Args& args) -> dispatch::Reply {
              if (!ctx.state.metrics || !ctx.state.emitter) return unavailable();
              return reply(set_performance_diagnostics_enabled(*ctx.state.metrics, args.boolean("enabled"),
                                                               *ctx.state.emitter));
            });

}  // namespace
}  // namespace metrics
