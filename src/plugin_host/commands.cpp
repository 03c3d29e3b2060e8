// Bindings of the plugin host commands: the main window and the chat
// application probe ("host:window"), the engines and their models
// ("host:models"). Each acts for the plugin plugins::acting_plugin names; the
// display and the engine detection are blocking work.
#include "core/bind_command.hpp"
#include "core/state.hpp"
#include "plugin_host/models.hpp"
#include "plugin_host/window_api.hpp"
#include "plugins/access.hpp"
#include "plugins/acting.hpp"
#include "plugins/args.hpp"
#include "util/arg_record.hpp"

namespace plugin_host {
namespace {

using dispatch::json;
using dispatch::Reply;
namespace ar = util::arg_record;
namespace sj = util::strict_json;

struct PluginWindowBoundsArgs {
  std::string plugin_id;
  PluginWindowBounds bounds;
};
sj::Read<PluginWindowBoundsArgs> read_plugin_window_bounds_args(const sj::Value& v) {
  PluginWindowBoundsArgs a;
  return ar::finished(ar::read_record(v, "PluginWindowBoundsArgs",
                                      {ar::text("pluginId", a.plugin_id),
                                       ar::required("bounds", a.bounds, read_window_bounds)}),
                      std::move(a));
}

Reply engines_reply(const std::string& id) {
  auto engines = plugin_list_engines(id);
  if (!engines) return dispatch::error(engines.error());
  json list = json::array();
  for (auto& info : *engines) {
    json entry;
    engine::to_json(entry, info);
    list.push_back(std::move(entry));
  }
  return list;
}


// The window commands, for the desktop alone; the display's calls block.
[[maybe_unused]] const bool plugin_host_window_bound = [] {
  using namespace plugins::args;
  dispatch::bind_command_blocking("plugin_window_state", read_plugin_host_args,
                                  plugins::acting_for<&PluginHostArgs::plugin_id>(
                                      [](const dispatch::Scope& s, const std::string& id, const PluginHostArgs&) {
                                        return dispatch::json_reply_of(window_snapshot(s.state.windows.get(), id));
                                      }));
  dispatch::bind_command_blocking(
      "plugin_window_set_normal_bounds", read_plugin_window_bounds_args,
      plugins::acting_for<&PluginWindowBoundsArgs::plugin_id>(
          [](const dispatch::Scope& s, const std::string& id, const PluginWindowBoundsArgs& a) {
            return dispatch::json_reply_of(set_normal_bounds(s.state.windows.get(), id, a.bounds));
          }));
  dispatch::bind_command_blocking("plugin_window_sample_wechat", read_plugin_host_args,
                                  plugins::acting_for<&PluginHostArgs::plugin_id>(
                                      [](const dispatch::Scope&, const std::string& id, const PluginHostArgs&) {
                                        return dispatch::json_reply_of(sample_wechat(id));
                                      }));
  return true;
}();

// The model commands, for the desktop and the remote rows alike. Engine
// detection runs on the blocking-pool thread itself: the engine core's own
// road would wait there for a second task of the same pool.
[[maybe_unused]] const bool plugin_host_models_bound = [] {
  using namespace plugins::args;
  dispatch::bind_command_blocking("plugin_list_engines", read_plugin_host_args,
                                  plugins::acting_for<&PluginHostArgs::plugin_id>(
                                      [](const dispatch::Scope&, const std::string& id, const PluginHostArgs&) {
                                        return engines_reply(id);
                                      }));
  dispatch::bind_command_blocking(
      "plugin_list_engine_models", read_plugin_engine_args,
      plugins::acting_for<&PluginEngineArgs::plugin_id>(
          [](const dispatch::Scope& s, const std::string& id, const PluginEngineArgs& a) {
            return dispatch::json_reply_of(plugin_list_engine_models(s.state.db.get(), id, a.engine, a.workspace));
          }));
  dispatch::bind_command_blocking(
      "plugin_model_catalog", read_plugin_catalog_args,
      plugins::acting_for<&PluginCatalogArgs::plugin_id>(
          [](const dispatch::Scope& s, const std::string& id, const PluginCatalogArgs& a) {
            return dispatch::json_reply_of(
                plugin_model_catalog(s.state.db.get(), id, a.workspace, a.refresh_providers));
          }));
  return true;
}();

}  // namespace
}  // namespace plugin_host
