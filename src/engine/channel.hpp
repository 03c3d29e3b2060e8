// Channel staging: how a provider's settings reach an agent without touching
// the user's own configuration. Each agent stages its own channel
// (EngineAdapter::stage_channel).
#pragma once
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/run/launch.hpp"
#include "platform/env.hpp"
#include "util/result.hpp"

namespace engine {

using ProviderJson = nlohmann::ordered_json;

// Completes `command` for the engine's channel; every file or folder made is
// recorded in its staging paths as soon as it exists. Engines without a
// channel step pass unchanged.
util::Status stage_channel(std::string_view engine, const ProviderJson& provider,
                           const platform::env::Environment& provider_env, const LaunchRequest& request,
                           EngineCommand& command, const config::Locations& where);

}  // namespace engine
