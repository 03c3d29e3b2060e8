// Read-only planning with Codex: the mode, and the checks a run must pass
// before it may plan in an isolated Codex home (the audited version, the
// effective configuration and its layers, the sandbox the thread reports).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/run/adapter.hpp"
#include "util/result.hpp"

namespace engine { struct LaunchRequest; }

namespace engine::codex_read_only {

inline constexpr std::string_view kMode = "plugin-read-only";

bool is_plugin_read_only(const LaunchRequest& request);
// No model for a read-only Codex run (its isolated home decides); else the model.
std::optional<std::string> model_for_mode(std::string_view engine, const std::optional<std::string>& model,
                                          bool read_only);
// CODEX_HOME of the prepared app-server command.
util::Result<std::filesystem::path> isolated_home(const ProcessCommand& command);

// The `initialize` result names Codex 0.154.0 in its user agent.
util::Status check_version(const nlohmann::ordered_json& initialize_result);
// The `config/read` result: no inherited MCP servers or features, the fixed
// settings, and only layers that cannot bring configuration in.
util::Status check_config(const nlohmann::ordered_json& config_read_result, const std::filesystem::path& home);
// The thread's answer: approvals never, a read-only sandbox without network.
util::Status check_sandbox(const nlohmann::ordered_json& thread_result);

}  // namespace engine::codex_read_only
