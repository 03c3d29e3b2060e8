// The adapter of each engine: the one place that knows every agent's own.
#pragma once
#include <memory>
#include <string_view>
#include <vector>

#include "engine/run/adapter.hpp"

namespace engine {

// The engine's adapter; none for an id that is not one of the engines
// (compared exactly).
std::unique_ptr<EngineAdapter> new_engine_adapter(std::string_view id);

// One entry of the engine list, from the engine's adapter and settings.
EngineInfo engine_info(std::string_view id, const EngineSettings& settings, const EngineServices& svc);
std::vector<EngineInfo> detect_engines_blocking(const EngineServices& svc);
// Runs the detection on the blocking pool and waits for it.
util::Result<std::vector<EngineInfo>> detect_engines();

}  // namespace engine
