// How a provider's settings reach Kimi: the channel's variables, checked.
#pragma once
#include "engine/run/adapter.hpp"
#include "platform/env.hpp"
#include "util/result.hpp"

namespace engine::kimi {

util::Status stage_channel_env(const platform::env::Environment& env, const LaunchRequest& request,
                               EngineCommand& command);

}  // namespace engine::kimi
