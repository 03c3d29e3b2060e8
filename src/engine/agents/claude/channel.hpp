// How a provider's settings reach Claude Code without touching the user's own
// configuration, and the two model computations of a Claude launch.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/run/adapter.hpp"
#include "platform/env.hpp"
#include "util/result.hpp"

namespace engine {

// The model id written into a Claude launch request.
std::optional<std::string> claude_effective_model(const std::optional<std::string>& requested,
                                                  const nlohmann::ordered_json* provider,
                                                  const platform::env::Environment& provider_env);

// The id the Claude run is compared against (never with "[1m]").
std::optional<std::string> claude_run_model(const LaunchRequest& request, const nlohmann::ordered_json* provider,
                                            const platform::env::Environment& provider_env, bool remote,
                                            const std::string& program);

// The fifteen Claude provider variables, each the empty string, in the order
// the staged settings' `env` starts with: a variable the run does not set is
// blanked there rather than inherited from the user's own settings.
nlohmann::ordered_json blank_claude_provider_env();

// The channel's private settings file, passed with `--settings`.
util::Status stage_claude_channel(const nlohmann::ordered_json& provider, const platform::env::Environment& env,
                                  const LaunchRequest& request, EngineCommand& command,
                                  const std::filesystem::path& app_home);

}  // namespace engine
