// A Codex run with a provider: the channel's configuration becomes `-c`
// overrides and PALLIX_CODEX_ variables of the child (never edits of the user's
// Codex files, never the application's environment overlay), and the variables
// the configuration names through `env_key` that nothing supplies are read from
// the user's login shell.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/run/adapter.hpp"
#include "platform/env.hpp"
#include "util/result.hpp"

namespace engine {
struct LaunchRequest;
}

namespace engine::codex_provider_env {

// Used when the channel gives no OPENAI_BASE_URL.
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";

// Adds the channel's overrides and variables to `command`. Fails with one of
// the fixed "Codex channel ..." messages; the command may then be partly
// changed and must not be started.
util::Status write_channel_config(ProcessCommand& command, const nlohmann::ordered_json& provider,
                                  const platform::env::Environment& provider_env, const LaunchRequest& request);

struct ProbeOptions {
  // The shell used when SHELL names no bash or zsh that exists.
  std::filesystem::path fallback_shell = "/bin/bash";
  std::chrono::milliseconds limit{5000};
  // Default: config.toml of paths::codex_home_dir().
  std::optional<std::filesystem::path> config_path;
};

// Reads the missing `env_key` variables from the login shell into the
// command's environment. Blocks for at most the limit; never fails.
void probe_provider_env(ProcessCommand& command, const ProbeOptions& options = {});

// The script the login shell runs: three lines per name given as argument.
extern const std::string_view kProbeScript;

}  // namespace engine::codex_provider_env
