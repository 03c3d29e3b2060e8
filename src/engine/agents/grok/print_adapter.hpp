// The `grok` engine's adapter: the ACP session command for local workspaces,
// and the streaming-JSON print mode (one process per turn) for remote ones.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/adapter.hpp"
#include "engine/run/record.hpp"

namespace engine::grok {

std::unique_ptr<EngineAdapter> new_grok_adapter();

EngineCommand session_command(const LaunchRequest& request, const std::string& executable);
// The print-mode command; a prompt with images goes to a private prompt file
// in `app_home`/grok-staging, recorded as a staging path.
util::Result<EngineCommand> build_command(const LaunchRequest& request, const std::string& executable,
                                          const std::filesystem::path& app_home);
void parse_line(std::string_view line, std::vector<EngineRecord>& out);
// "200k" -> 200000, "1.5M" -> 1500000; saturates at the largest signed 64-bit value.
std::optional<std::int64_t> context_window_number(const RecordJson& value);

}  // namespace engine::grok
