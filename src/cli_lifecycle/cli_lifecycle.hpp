// Installing, updating and checking the agents' command-line tools: the version
// each reports, the newest one on the npm registry, how it would be installed or
// updated, and the update run itself with its output streamed as progress events.
#pragma once
#include <chrono>
#include <compare>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/run/adapter.hpp"
#include "util/result.hpp"

namespace event_sink {
class EmitTarget;
class EventSink;
}  // namespace event_sink

namespace cli_lifecycle {

using ordered_json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// Per stream, what a captured run keeps; the rest is read and dropped.
inline constexpr std::size_t kCaptureCap = 1'048'577;
// What the line reader collects of one stream for failure messages.
inline constexpr std::size_t kCollectCap = 1'048'576;
inline constexpr std::size_t kEventLineChars = 1000;
inline constexpr std::size_t kTailBytes = 2048;
// The largest install script fetched.
inline constexpr std::size_t kInstallScriptCap = 1 << 20;

// A vendor's install script: where it is fetched from and, when pinned, the
// SHA-256 (hex) it must have. An empty location means the vendor has none.
struct NativeInstaller {
  std::string location;
  std::string sha256;
};

// What the lifecycle takes from outside, replaceable as a whole by tests.
struct Services {
  // The engine's executable as the engine core resolves it, settings included.
  std::function<std::string(std::string_view engine)> engine_binary;
  std::function<std::string(std::string_view program)> resolve_program;
  // The search path every child gets after its own program's folder.
  std::function<std::string()> default_path_value;
  std::function<NativeInstaller(std::string_view engine)> native_installer;
  milliseconds version_limit{10'000};
  milliseconds registry_limit{15'000};
  milliseconds install_limit{420'000};
  // Extra trust anchors for the install script's server (tests).
  std::optional<std::string> ca_file;
  // Where the fetched script's own folder is made; default: the system's temporary folder.
  std::optional<std::filesystem::path> scratch_parent;
};
Services& services();
// The services as the application wires them.
Services default_services();

struct InstallCommand {
  std::string program;
  std::vector<std::string> args;
};

struct CapturedOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> exit_code;  // none when stopped at the time limit (or ended by a signal)
  bool timed_out = false;
};

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

struct CliVersionStatus {
  std::string engine;
  bool installed = false;
  std::optional<std::string> local_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::optional<std::string> update_kind;
};
ordered_json to_json(const CliVersionStatus& status);

struct CliUpdatePlan {
  std::string engine;
  std::string action;
  std::string kind;
  std::vector<std::string> command;
  std::string manual_command;
  bool can_run = false;
  std::vector<std::string> blockers;
  std::string platform = "linux";
};
ordered_json to_json(const CliUpdatePlan& plan);

struct UpdateResult {
  bool ok = true;
  std::optional<std::string> version;
};
ordered_json to_json(const UpdateResult& result);

util::Result<std::string> validate_engine(std::string_view text);
std::optional<std::string> npm_package_for_engine(std::string_view engine);
// "npm", "native" or none.
std::optional<std::string> detect_update_kind(std::string_view engine, const std::string& executable,
                                              const Services& svc = services());
InstallCommand npm_install_command(const std::string& package, const Services& svc = services());
InstallCommand native_install_command(std::string_view engine, const Services& svc = services());

// The command with PATH set to its program's own folder, then the default path:
// npm and most agent tools are `#!/usr/bin/env node` scripts.
engine::ProcessCommand child_command(engine::ProcessCommand command, const Services& svc = services());

// Runs on the blocking pool and waits for it.
util::Result<CapturedOutput> run_captured(const engine::ProcessCommand& command, milliseconds limit);

struct LocalVersion {
  bool installed = false;
  std::optional<std::string> version;
};
LocalVersion probe_local_version(const std::string& executable, const Services& svc = services());
std::optional<std::string> latest_npm_version(const std::optional<std::string>& package,
                                              const Services& svc = services());
std::optional<Version> parse_version(std::string_view text);
// The first line that is not blank, trimmed.
std::optional<std::string> first_line(std::string_view text);

util::Result<CliVersionStatus> cli_version_status(std::string_view engine, const Services& svc = services());
util::Result<CliUpdatePlan> cli_update_plan(std::string_view engine, const Services& svc = services());

// ---------------------------------------------------------------- update runner

// The event sink of one update run with its run id and engine id. Copies share the sink.
class ProgressReporter {
 public:
  ProgressReporter(std::shared_ptr<event_sink::EmitTarget> emitter, std::string run_id, std::string engine);
  void emit(std::string_view phase, const std::optional<std::string>& line, std::optional<bool> exit_ok) const;
  void flush_now() const;

 private:
  std::shared_ptr<event_sink::EventSink> sink_;
  std::string prefix_;  // `{"runId":…,"engine":…,"phase":`
};

// Reads a pipe to its end as lines, reporting each; answers the collected text.
std::string stream_lines(int fd, std::string_view stream, const ProgressReporter& reporter);
util::Result<CapturedOutput> run_streamed(const engine::ProcessCommand& command, milliseconds limit,
                                          const ProgressReporter& reporter);
// The last `limit` bytes, from a character boundary, trimmed.
std::string output_tail(std::string_view text, std::size_t limit);

util::Result<UpdateResult> cli_update(std::string_view engine, const std::string& run_id,
                                      std::shared_ptr<event_sink::EmitTarget> emitter,
                                      const Services& svc = services());

}  // namespace cli_lifecycle
