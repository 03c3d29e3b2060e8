// The adapter of each engine: the one place that knows every agent's own.
#pragma once
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/run/adapter.hpp"

namespace engine {

// Factory order; the engine list walks detection_order().
std::span<const std::string_view> factory_order();
std::span<const std::string_view> detection_order();

// Registers every agent's adapter with the engine core, in factory order
// (once; later calls do nothing). Set-up calls it before any run starts.
void install_engines();

// One entry of the engine list, from the engine's adapter and settings.
EngineInfo engine_info(std::string_view id, const EngineSettings& settings, const EngineServices& svc);
std::vector<EngineInfo> detect_engines_blocking(const EngineServices& svc);
// Runs the detection on the blocking pool and waits for it.
util::Result<std::vector<EngineInfo>> detect_engines();

}  // namespace engine
