// The `kimi` engine's adapter: the ACP session command for local workspaces,
// and print mode (one process per turn, streaming JSON) for remote ones and
// for provider runs.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/adapter.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/record.hpp"

namespace engine::kimi {

std::unique_ptr<EngineAdapter> new_kimi_adapter();

// The print-mode command.
util::Result<EngineCommand> build_print_mode_args(const LaunchRequest& request, const std::string& program,
                                                  bool pass_model);

// The print-mode line parser.
void parse_line(std::string_view line, std::vector<EngineRecord>& out);

// The prompt with the image references appended as the paths Kimi reads with
// its media tool.
std::string kimi_image_prompt(std::string_view prompt, const std::vector<std::string>& references,
                              const std::filesystem::path& workspace);

}  // namespace engine::kimi
