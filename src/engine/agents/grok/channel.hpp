// How a provider's settings reach Grok: a private home with the channel's
// configuration.
#pragma once
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "engine/run/adapter.hpp"
#include "util/result.hpp"

namespace engine {

// The Grok channel's private home.
util::Status stage_grok_home(const nlohmann::ordered_json& provider, const LaunchRequest& request,
                             EngineCommand& command, const std::filesystem::path& app_home);

}  // namespace engine
