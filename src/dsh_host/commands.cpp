// The DSH host commands of the desktop window. Each answers from the blocking
// pool: a start may wait for its host for up to 45 seconds.
#include "core/bind_command.hpp"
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

// The command's work with the shared host state.
void bind_host_command(std::string_view name, Work work) {
  dispatch::bind_command_blocking(name, dispatch::read_no_args,
                                  [work](const dispatch::Scope& s, const dispatch::NoArgs&) -> dispatch::Reply {
                                    auto state = s.state.dsh_host;
                                    if (!state) return dispatch::error("DSH host state is not available");
                                    return work(*state, current_settings());
                                  });
}

[[maybe_unused]] const bool dsh_host_commands_bound = [] {
  bind_host_command("dsh_host_status", [](dsh_host::DshHostState& state, const settings::AppSettings& s) {
    return dispatch::Reply(dsh_host::to_json(dsh_host::host_status(state, s)));
  });
  bind_host_command("dsh_host_start",
                    [](dsh_host::DshHostState& state, const settings::AppSettings& s) -> dispatch::Reply {
                      if (auto started = dsh_host::start_host(state, s); !started)
                        return dispatch::error(started.error());
                      return dsh_host::to_json(dsh_host::host_status(state, s));
                    });
  bind_host_command("dsh_host_stop", dsh_host::dsh_host_stop);
  return true;
}();

}  // namespace
