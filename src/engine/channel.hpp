// Channel staging: how a provider's settings reach an agent without touching
// the user's own configuration, and the two Claude model computations of a
// launch.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/run/launch.hpp"
#include "platform/env.hpp"
#include "util/result.hpp"

namespace engine {

using ProviderJson = nlohmann::ordered_json;

// The model id written into a Claude launch request.
std::optional<std::string> claude_effective_model(const std::optional<std::string>& requested,
                                                  const ProviderJson* provider,
                                                  const platform::env::Environment& provider_env);

// The id the Claude run is compared against (never with "[1m]").
std::optional<std::string> claude_run_model(const LaunchRequest& request, const ProviderJson* provider,
                                            const platform::env::Environment& provider_env, bool remote,
                                            const std::string& program);

// The fifteen Claude provider variables, each the empty string, in the order
// the staged settings' `env` starts with: a variable the run does not set is
// blanked there rather than inherited from the user's own settings.
nlohmann::ordered_json blank_claude_provider_env();

// Completes `command` for the engine's channel; every file or folder made is
// recorded in its staging paths as soon as it exists. Engines without a
// channel step pass unchanged.
util::Status stage_channel(std::string_view engine, const ProviderJson& provider,
                           const platform::env::Environment& provider_env, const LaunchRequest& request,
                           EngineCommand& command, const config::Locations& where);

// The Grok channel's private home (exposed for its own tests).
util::Status stage_grok_home(const ProviderJson& provider, const LaunchRequest& request, EngineCommand& command,
                             const std::filesystem::path& app_home);

}  // namespace engine
