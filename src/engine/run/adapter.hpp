// One interface every chat engine implements, the engines the agents' folders
// register, and the record of the engine list the front end reads.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "computer_use/injection.hpp"
#include "platform/env.hpp"
#include "util/result.hpp"

namespace settings { struct AppSettings; }

namespace engine {

struct LaunchRequest;       // the normalised turn (launch preparation)
struct EngineRecord;        // the normalised record vocabulary (normaliser)
// The run's holds on the MCP entries written into its workspace; given back
// once, by whichever end of the run comes first.
struct ComputerUseInjection {
  std::vector<computer_use::InjectionRef> holds;
  std::atomic<bool> released{false};
};

// Program and leading arguments of a process, plus what the caller adds.
struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<platform::env::Environment> env;
  // Variables the child must not inherit (a channel's own replaces the user's).
  std::vector<std::string> env_unset;
};

struct EngineCommand {
  ProcessCommand command;
  std::vector<std::filesystem::path> staging_paths;
  std::optional<std::string> stdin_text;
  std::shared_ptr<ComputerUseInjection> computer_use;
  std::optional<std::string> session_id;
  bool keep_stdin_open = false;
};

struct PlanApproval {
  enum class Kind { Typed, Legacy, Unavailable };
  enum class ReviewKind { NativeRequest, NextTurn };
  Kind kind = Kind::Legacy;
  ReviewKind review_kind = ReviewKind::NativeRequest;
  std::string evidence;     // typed
  std::string limitations;  // typed
  std::string reason;       // unavailable
};
void to_json(nlohmann::ordered_json& out, const PlanApproval& plan);
PlanApproval typed_plan_approval(PlanApproval::ReviewKind kind, std::string_view evidence,
                                 std::string_view limitations);
PlanApproval unavailable_plan_approval(std::string_view reason);

// Usage an engine writes beside its output (a file it appends to for the
// session), followed while the run's output is read.
class UsageFollower {
 public:
  virtual ~UsageFollower() = default;
  // Looks for the session's file; true once it is open.
  virtual bool find(const std::string& session_id) = 0;
  // Usage values appended since the last read, complete lines only.
  virtual std::vector<nlohmann::ordered_json> read() = 0;
  // The turn's final usage with the context window the file announced.
  virtual nlohmann::ordered_json with_context_window(nlohmann::ordered_json usage) const = 0;
};

struct EngineSettings;
struct EngineServices;

// What one engine reads of the settings record beyond the keys every engine has.
struct EngineOwnSettings {
  std::optional<std::string> home;          // the folder the engine keeps its installation and state in
  std::optional<std::string> service_tier;  // the service tier its turns ask for
};

// A place an engine looks for its program before its default name is searched:
// a path that counts only when it exists, or one taken as it stands.
struct ExecutableCandidate {
  std::filesystem::path path;
  bool must_exist = true;
};

class EngineAdapter {
 public:
  virtual ~EngineAdapter() = default;
  virtual std::string_view id() const = 0;
  virtual util::Result<EngineCommand> build_turn_command(const LaunchRequest& request,
                                                         const std::string& executable) const = 0;
  virtual util::Result<EngineCommand> build_session_command(const LaunchRequest& request,
                                                            const std::string& executable) const = 0;
  virtual void parse_output_line(std::string_view line, std::vector<EngineRecord>& out) const = 0;
  // The same parse, answering whether the line was one JSON value when the
  // parse found it out (an adapter that parses every line whole), so the
  // reader need not read the line a second time to know; nullopt otherwise.
  virtual std::optional<bool> parse_output_json_line(std::string_view line, std::vector<EngineRecord>& out) const {
    parse_output_line(line, out);
    return std::nullopt;
  }
  virtual bool has_own_transport() const = 0;
  virtual bool drives_own_transport(bool remote) const = 0;
  virtual bool supports_images() const = 0;
  virtual bool supports_computer_use() const = 0;
  virtual bool supports_memory() const = 0;
  virtual bool supports_effort() const = 0;
  virtual bool supports_tool_constraints() const = 0;
  virtual std::span<const std::string_view> permission_modes() const = 0;
  virtual std::string_view normalize_permission_mode(std::optional<std::string_view> requested) const = 0;
  virtual PlanApproval plan_approval() const = 0;
  // The follower of the usage the engine writes beside its output; none for
  // engines that print all of it.
  virtual std::unique_ptr<UsageFollower> usage_follower() const { return nullptr; }

  // The program searched for when no override names one; the id by default.
  virtual std::string default_program_name() const { return std::string(id()); }
  // Where the engine's own installation puts its program, tried in order
  // before the default name; none by default.
  virtual std::vector<ExecutableCandidate> own_executables(const EngineSettings&, const EngineServices&) const {
    return {};
  }
  // What the engine reads of the settings record for itself; nothing by default.
  virtual EngineOwnSettings own_settings(const settings::AppSettings&) const { return {}; }
  // The tools of an isolated read-only plugin run (none: the engine's own
  // read-only mode), or why the engine cannot serve one. The engines that can
  // hold a plugin run's terminal event back until the run has finished.
  virtual util::Result<std::optional<std::vector<std::string>>> plugin_read_only_tools() const;
  // Whether a per-turn process of the engine's own sink stays alive for
  // follow-up turns written to its standard input.
  virtual bool keeps_process_alive() const { return false; }
  // The folders (inside the application home) where the engine stages a run's
  // files; emptied at start-up.
  virtual std::span<const std::string_view> staging_dirs() const { return {}; }

  // What launch preparation and the spawner ask of the engine. A provider is
  // the channel's record of the provider configuration (null for none), and
  // its environment the variables it hands the run.

  // The model the launch request carries, from the one asked for (or the
  // settings' default); that one by default.
  virtual std::optional<std::string> effective_model(const std::optional<std::string>& requested,
                                                     const nlohmann::ordered_json* provider,
                                                     const platform::env::Environment& provider_env) const {
    (void)provider;
    (void)provider_env;
    return requested;
  }
  // Whether a compaction asked for is carried out by the engine itself.
  virtual bool supports_native_compact() const { return false; }
  // The per-turn command of a run through a provider's channel; the turn
  // command by default.
  virtual util::Result<EngineCommand> build_channel_turn_command(const LaunchRequest& request,
                                                                 const std::string& executable) const {
    return build_turn_command(request, executable);
  }
  // Why the prepared launch cannot run on this platform; none by default.
  virtual std::optional<std::string> launch_refusal(const LaunchRequest&) const { return std::nullopt; }
  // Completes the command for the provider's channel, recording every file or
  // folder made in its staging paths as soon as it exists; nothing by default.
  virtual util::Status stage_channel(const nlohmann::ordered_json& provider,
                                     const platform::env::Environment& provider_env, const LaunchRequest& request,
                                     EngineCommand& command, const std::filesystem::path& app_home) const;
  // The model the run is compared against: none for an engine that compares
  // none, else the model (null when it cannot be told).
  virtual std::optional<std::optional<std::string>> comparison_model(const LaunchRequest& request,
                                                                     const nlohmann::ordered_json* provider,
                                                                     const platform::env::Environment& provider_env,
                                                                     bool remote, const std::string& program) const;
  // The model the launch event shows when the request names none.
  virtual std::optional<std::string> default_display_model() const { return std::nullopt; }
  // Whether the request runs as a session though the engine's runs do not
  // drive their own transport.
  virtual bool runs_as_session(const LaunchRequest&) const { return false; }
  // Checks a per-turn command against the remote workspace's program before the
  // turn starts; `run_remote` runs a command there and gives its output (none
  // when it could not be run). Passes by default.
  virtual util::Status check_remote_turn(
      const ProcessCommand& command,
      const std::function<std::optional<std::string>(const ProcessCommand&)>& run_remote, bool resuming) const;
  // Completes a session's command just before the session starts.
  virtual void prepare_session_start(const LaunchRequest&, EngineCommand&) const {}
};

// Why the engine cannot serve an isolated read-only plugin run.
std::string plugin_read_only_refusal(std::string_view engine);

// What an engine answers for the operations that do not depend on a run.
struct EngineTraits {
  std::string_view id;
  bool own_transport;
  enum class Drives { Never, LocalOnly, Always } drives;
  bool images, computer_use, memory, effort, tool_constraints;
  std::span<const std::string_view> modes;
  std::string_view default_mode;
};

// The capability operations from the engine's traits. Engines whose command
// building and line parsing exist override operations 1 to 3; until then a
// turn command is refused with a message that names the engine, and plan
// approval is the legacy one.
class TraitsAdapter : public EngineAdapter {
 public:
  explicit TraitsAdapter(const EngineTraits& traits) : traits_(traits) {}
  std::string_view id() const override { return traits_.id; }
  util::Result<EngineCommand> build_turn_command(const LaunchRequest& request,
                                                 const std::string& executable) const override;
  util::Result<EngineCommand> build_session_command(const LaunchRequest& request,
                                                    const std::string& executable) const override;
  void parse_output_line(std::string_view, std::vector<EngineRecord>&) const override {}
  bool has_own_transport() const override { return traits_.own_transport; }
  bool drives_own_transport(bool remote) const override;
  bool supports_images() const override { return traits_.images; }
  bool supports_computer_use() const override { return traits_.computer_use; }
  bool supports_memory() const override { return traits_.memory; }
  bool supports_effort() const override { return traits_.effort; }
  bool supports_tool_constraints() const override { return traits_.tool_constraints; }
  std::span<const std::string_view> permission_modes() const override { return traits_.modes; }
  std::string_view normalize_permission_mode(std::optional<std::string_view> requested) const override;
  PlanApproval plan_approval() const override;

 protected:
  const EngineTraits& traits_;
};

// The session command of engines that have none of their own.
EngineCommand placeholder_session_command();

// The mode when it is "auto", "manual", "plan" or "bypass" (exactly), else "auto".
std::string normalize_permission_mode_default_auto(const std::optional<std::string>& mode);

// The settings key of the engine's program override: the id in camel case
// with "Bin" after it.
std::string binary_override_key(std::string_view id);
// The registered engine's default program name; the id for any other.
std::string default_program_name(std::string_view id);

// The engines, registered at set-up by the engine front door from each agent's
// folder (engine::install_engines), in factory order. A second maker for a
// registered id is ignored.
using AdapterMaker = std::function<std::unique_ptr<EngineAdapter>()>;
void register_engine(AdapterMaker make);
// A fresh adapter of the engine; none for an id that is not registered
// (compared exactly).
std::unique_ptr<EngineAdapter> new_engine_adapter(std::string_view id);
// The engine's adapter kept for the questions that do not depend on a run;
// null for an id that is not registered.
const EngineAdapter* engine_adapter(std::string_view id);
std::vector<std::string> registered_engines();

// What the engine list reads of the settings record.
struct EngineSettings {
  std::map<std::string, std::string> string_extras;  // undeclared keys holding text
  std::map<std::string, std::string> default_models;   // engine id -> model
  std::map<std::string, std::string> default_efforts;  // engine id -> effort
  // engine id -> what the engine reads for itself (EngineAdapter::own_settings)
  std::map<std::string, EngineOwnSettings, std::less<>> own;
  // The engine's own settings; empty ones for an engine that reads none.
  const EngineOwnSettings& own_of(std::string_view engine) const;
};
// What the engine core and the registered engines read of the settings record.
EngineSettings engine_settings_from(const settings::AppSettings& record);

// Neighbouring services the engine list and the executable lookup need.
struct EngineServices {
  // settings::validate_program_path: the checked path or a message.
  std::function<util::Result<std::string>(std::string_view)> validate_program_path;
  // paths::expand_tilde.
  std::function<util::Result<std::filesystem::path>(std::string_view)> expand_tilde;
  // The maker service's isolated executable of the engine, recorded at start-up
  // for the engines it keeps one of.
  std::function<std::optional<std::string>(std::string_view engine)> isolated_executable;
  // The engine section's current provider from the provider configuration
  // (config::load_cli_config + config::engine_section_mut); a failure reads as none.
  std::function<std::optional<std::string>(std::string_view engine)> current_provider;
  // settings::load_app_settings, reduced to what the engine core reads.
  std::function<EngineSettings()> load_settings;
  // The default search for a bare program name (engine::resolve::find_on_path).
  std::function<std::optional<std::filesystem::path>(std::string_view)> find_program;
};
// The services as wired for the application (replaceable, e.g. by tests).
EngineServices& services();

struct EngineInfo {
  std::string id;
  bool available = false;
  bool enabled = true;
  bool supports_images = false;
  bool supports_computer_use = false;
  bool supports_memory = false;
  bool supports_effort = false;
  bool supports_tool_constraints = false;
  std::vector<std::string> permissions;
  PlanApproval plan;
};
void to_json(nlohmann::ordered_json& out, const EngineInfo& info);

// Whether the engine's program can be found: its override when one is set,
// else the engine's own installation, else the default name.
bool engine_available(std::string_view id, const EngineSettings& settings, const EngineServices& svc);

}  // namespace engine
