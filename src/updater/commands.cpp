// The release look-up command and where it finds the plug-in settings.
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/bind_command.hpp"
#include "updater/updater.hpp"

namespace updater {

namespace {
std::mutex g_source_mutex;
std::function<nlohmann::json()> g_source;
}  // namespace

void set_plugin_settings_source(std::function<nlohmann::json()> source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

namespace {

nlohmann::json plugin_settings() {
  std::lock_guard lock(g_source_mutex);
  return g_source ? g_source() : nlohmann::json::object();
}

// The release look-up waits on the network for up to its timeout, so it runs
// on the blocking pool rather than holding a worker of the runtime.
[[maybe_unused]] const bool updater_commands_bound = [] {
  dispatch::bind_command_blocking("fetch_latest_release_info", dispatch::read_no_args,
                                  [](const dispatch::NoArgs&) -> dispatch::Reply {
                                    auto r = fetch_latest_release_info(plugin_settings());
                                    if (!r) return dispatch::error(r.error());
                                    return to_json(*r);
                                  });
  return true;
}();

}  // namespace
}  // namespace updater
