// The CLI lifecycle commands of the desktop window.
#include "cli_lifecycle/cli_lifecycle.hpp"
#include "core/dispatch.hpp"
#include "core/event_sink.hpp"
#include "core/state.hpp"

namespace {

using dispatch::reply_of;

ORVANE_BIND("cli_version_status", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return reply_of(cli_lifecycle::cli_version_status(a.str("engine")));
});

ORVANE_BIND("cli_update_plan", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return reply_of(cli_lifecycle::cli_update_plan(a.str("engine")));
});

ORVANE_BIND("cli_update", [](dispatch::Context& ctx, const dispatch::Args& a) -> dispatch::Reply {
  return reply_of(cli_lifecycle::cli_update(a.str("engine"), a.str("runId"), ctx.state.emitter));
});

}  // namespace
