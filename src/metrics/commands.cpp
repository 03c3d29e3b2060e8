// The four diagnostics commands, on the desktop and as remote rows; both run
// the same bodies over the state's metrics.
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "metrics/metrics.hpp"

namespace metrics {

Read<DiagnosticsEnabledArgs> read_diagnostics_enabled_args(const Value& args) {
  namespace ar = util::arg_record;
  DiagnosticsEnabledArgs a;
  return ar::finished(ar::read_record(args, "DiagnosticsEnabledArgs", {ar::flag("enabled", a.enabled)}),
                      std::move(a));
}

namespace {

dispatch::Reply unavailable() { return dispatch::error("metrics cache unavailable"); }

template <class T>
dispatch::Reply reply(util::Result<T> r) {
  if (!r) return dispatch::error(r.error());
  return dispatch::json(*r);
}

dispatch::Reply app_metrics_reply(app::AppState& s) {
  if (!s.metrics) return unavailable();
  return reply(app_metrics(*s.metrics));
}

dispatch::Reply diagnostics_reply(app::AppState& s) {
  if (!s.metrics) return unavailable();
  return reply(performance_diagnostics(*s.metrics));
}

dispatch::Reply diagnostics_enabled_reply(app::AppState& s) {
  if (!s.metrics) return unavailable();
  return reply(performance_diagnostics_enabled(*s.metrics));
}

dispatch::Reply set_diagnostics_reply(app::AppState& s, bool enabled) {
  if (!s.metrics || !s.emitter) return unavailable();
  return reply(set_performance_diagnostics_enabled(*s.metrics, enabled, *s.emitter));
}

ORVANE_BIND("app_metrics", [](dispatch::Context& ctx, const dispatch::Args&) { return app_metrics_reply(ctx.state); });
ORVANE_BIND("performance_diagnostics",
            [](dispatch::Context& ctx, const dispatch::Args&) { return diagnostics_reply(ctx.state); });
ORVANE_BIND("performance_diagnostics_enabled",
            [](dispatch::Context& ctx, const dispatch::Args&) { return diagnostics_enabled_reply(ctx.state); });
ORVANE_BIND("performance_diagnostics_set_enabled", [](dispatch::Context& ctx, const dispatch::Args& args) {
  return set_diagnostics_reply(ctx.state, args.boolean("enabled"));
});

// ---- the remote rows ----

ORVANE_REMOTE_BIND("app_metrics", [](app::AppState& s, const dispatch::Caller&, const Value&) {
  return app_metrics_reply(s);
});
ORVANE_REMOTE_BIND("performance_diagnostics", [](app::AppState& s, const dispatch::Caller&, const Value&) {
  return diagnostics_reply(s);
});
ORVANE_REMOTE_BIND("performance_diagnostics_enabled", [](app::AppState& s, const dispatch::Caller&, const Value&) {
  return diagnostics_enabled_reply(s);
});
ORVANE_REMOTE_BIND("performance_diagnostics_set_enabled",
                   [](app::AppState& s, const dispatch::Caller&, const Value& v) -> dispatch::Reply {
                     return dispatch::with_args(read_diagnostics_enabled_args(v), [&](DiagnosticsEnabledArgs& a) {
                       return set_diagnostics_reply(s, a.enabled);
                     });
                   });

}  // namespace
}  // namespace metrics
