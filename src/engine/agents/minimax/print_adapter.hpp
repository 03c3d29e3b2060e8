// The `minimax` engine's adapter: the ACP session command for local
// workspaces, and the print mode (one `exec` process per turn) for remote ones.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/adapter.hpp"
#include "engine/run/record.hpp"

namespace engine::minimax {

std::unique_ptr<EngineAdapter> new_minimax_adapter();

// The print-mode command; manual and plan need the local session.
util::Result<EngineCommand> build_command(const LaunchRequest& request, const std::string& executable);
// One print-mode output line into zero or one record.
void parse_line(std::string_view line, std::vector<EngineRecord>& out);

}  // namespace engine::minimax
