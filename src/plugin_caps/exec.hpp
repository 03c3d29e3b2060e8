// Programs a plugin runs under its exec grants: to completion with captured
// output, or in the background, detached or owned by the plugin.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace plugin_caps {

using EnvMap = std::map<std::string, std::string>;

inline constexpr std::chrono::milliseconds kDefaultExecTimeout{30'000};
inline constexpr std::chrono::milliseconds kLargestExecTimeout{300'000};
inline constexpr std::size_t kCaptureLimit = 65'536;
// One byte past the capture limit is read, so a cut character shows as U+FFFD.
inline constexpr std::size_t kReadLimit = kCaptureLimit + 1;

struct ExecCommand {
  std::string plugin_id;
  std::string bin;
  std::vector<std::string> args;
  std::optional<EnvMap> env;
};

struct PluginExecRunResult {
  std::optional<std::int32_t> code;  // none when a signal ended the program
  std::string stdout_text;
  std::string stderr_text;
};
void to_json(nlohmann::ordered_json& out, const PluginExecRunResult& result);

enum class ProcessLifecycle { Detached, Plugin };

// Absent and 30,000 alike; at most 300,000; 0 becomes 1.
std::chrono::milliseconds effective_timeout(std::optional<std::uint64_t> timeout_ms);
// The value under the exact key "PATH".
std::optional<std::string> env_path(const std::optional<EnvMap>& env);
// The first 65,536 bytes as text, invalid UTF-8 as U+FFFD.
std::string capped_text(std::string_view bytes);
util::Result<ProcessLifecycle> parse_lifecycle(const std::string& plugin_id, const std::optional<std::string>& lifecycle);

util::Result<PluginExecRunResult> exec_run(const ExecCommand& command, std::optional<std::uint64_t> timeout_ms);
util::Status exec_spawn(const ExecCommand& command, const std::optional<std::string>& lifecycle);
// Needs only an installed plugin: a disabled one can still stop what it started.
util::Result<std::uint64_t> exec_kill(const std::string& plugin_id);

}  // namespace plugin_caps
