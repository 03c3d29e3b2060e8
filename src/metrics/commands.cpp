// The four diagnostics commands, on the desktop and as remote rows: one body
// each over the state's metrics.
#include <nlohmann/json.hpp>

#include "core/bind_command.hpp"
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

// A reading of the state's metrics, or the refusal when the cache is missing.
template <class Reading>
auto over_metrics(Reading read) {
  // The returned handler outlives this call, so it keeps its own copy of read. The pointer is
  // checked on each request, before it is dereferenced, because a state may have no metrics.
  return [read](const dispatch::Scope& s, const dispatch::NoArgs&) -> dispatch::Reply {
    if (!s.state.metrics) return unavailable();
    return dispatch::json_reply_of(read(*s.state.metrics));
  };
}

// The bool exists for its initialiser: running the lambda during static initialisation registers
// the four names, so no start-up code in this file has to be called. The value itself is not read.
[[maybe_unused]] const bool metrics_commands_bound = [] {
  dispatch::bind_command("app_metrics", dispatch::read_no_args, over_metrics(app_metrics));
  dispatch::bind_command("performance_diagnostics", dispatch::read_no_args, over_metrics(performance_diagnostics));
  dispatch::bind_command("performance_diagnostics_enabled", dispatch::read_no_args,
                         over_metrics(performance_diagnostics_enabled));
  dispatch::bind_command("performance_diagnostics_set_enabled", read_diagnostics_enabled_args,
                         [](const dispatch::Scope& s, const DiagnosticsEnabledArgs& a) -> dispatch::Reply {
                           // Switching also announces the new setting, so this command needs the
                           // emitter as well as the metrics. Both are checked first, so a refusal
                           // leaves the preference file and the sampler untouched.
                           if (!s.state.metrics || !s.state.emitter) return unavailable();
                           return dispatch::json_reply_of(
                               set_performance_diagnostics_enabled(*s.state.metrics, a.enabled, *s.state.emitter));
                         });
  return true;
}();

}  // namespace
}  // namespace metrics
