// The OpenCode engine's adapter: runs are server sessions, never a child
// process of their own.
#pragma once
#include <memory>

#include "engine/run/adapter.hpp"

namespace engine::opencode {

std::unique_ptr<EngineAdapter> new_opencode_adapter();

}  // namespace engine::opencode
