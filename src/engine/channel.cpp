/*
 * Passes channel staging on to the named engine's adapter, giving it only the app home from the
 * locations; a name without an adapter succeeds and leaves the command untouched.
 */
#include "engine/channel.hpp"

#include "config/cli_config.hpp"
#include "engine/run/adapter.hpp"

namespace engine {

util::Status stage_channel(std::string_view engine, const ProviderJson& provider,
                           const platform::env::Environment& provider_env, const LaunchRequest& request,
                           EngineCommand& command, const config::Locations& where) {
  const auto* adapter = engine_adapter(engine);
  if (!adapter) return {};
  return adapter->stage_channel(provider, provider_env, request, command, where.app_home);
}

}  // namespace engine
