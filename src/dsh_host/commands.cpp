// The DSH host commands of the desktop window. Each answers from the blocking
// pool: a start may wait for its host for up to 45 seconds.
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "dsh_host/manager.hpp"
#include "settings/app_settings.hpp"
#include "settings/store.hpp"

namespace {

settings::AppSettings current_settings() {
  auto loaded = settings::load_app_settings();
  return loaded ? std::move(*loaded) : settings::default_app_settings();
}

using Work = dispatch::Reply (*)(dsh_host::DshHostState&, const settings::AppSettings&);

// The command's work on the blocking pool with the shared host state.
dispatch::DeferredHandler on_blocking_pool(Work work) {
  return [work](dispatch::Context& ctx, const dispatch::Args&, dispatch::Deferred answer) {
    auto state = ctx.state.dsh_host;
    if (!state) return answer.answer(dispatch::error("DSH host state is not available"));
    dispatch::answer_blocking(std::move(answer), [state, work] { return work(*state, current_settings()); });
  };
}

ORVANE_BIND_DEFERRED("dsh_host_status",
                     on_blocking_pool([](dsh_host::DshHostState& state, const settings::AppSettings& s) {
                       return dispatch::Reply(dsh_host::to_json(dsh_host::host_status(state, s)));
                     }));

ORVANE_BIND_DEFERRED("dsh_host_start", on_blocking_pool([](dsh_host::DshHostState& state,
                                                           const settings::AppSettings& s) -> dispatch::Reply {
                       if (auto started = dsh_host::start_host(state, s); !started)
                         return dispatch::error(started.error());
                       return dsh_host::to_json(dsh_host::host_status(state, s));
                     }));

ORVANE_BIND_DEFERRED("dsh_host_stop", on_blocking_pool(dsh_host::dsh_host_stop));

}  // namespace
