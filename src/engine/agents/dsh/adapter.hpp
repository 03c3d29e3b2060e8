// The DSH engine's adapter: runs are host sessions, never a child process.
#pragma once
#include <memory>

#include "engine/run/adapter.hpp"

namespace engine::dsh {

std::unique_ptr<EngineAdapter> new_dsh_adapter();

}  // namespace engine::dsh
