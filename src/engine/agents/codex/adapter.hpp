// The Codex engine's adapter: the app-server command line of local runs, the
// `codex exec` command of remote runs and the reader of its JSON lines.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/adapter.hpp"
#include "engine/run/record.hpp"
#include "util/result.hpp"

namespace engine::codex {

class CodexAdapter : public TraitsAdapter {
 public:
  CodexAdapter();
  util::Result<EngineCommand> build_turn_command(const LaunchRequest& request,
                                                 const std::string& executable) const override;
  util::Result<EngineCommand> build_session_command(const LaunchRequest& request,
                                                    const std::string& executable) const override;
  void parse_output_line(std::string_view line, std::vector<EngineRecord>& out) const override;
  // The session's rollout file under the application's own Codex home.
  std::unique_ptr<UsageFollower> usage_follower() const override;
  PlanApproval plan_approval() const override;
  // The program in the configured Codex home, then the isolated copy.
  std::vector<ExecutableCandidate> own_executables(const EngineSettings& settings,
                                                   const EngineServices& svc) const override;
  // The Codex home and the service tier of the settings record.
  EngineOwnSettings own_settings(const settings::AppSettings& record) const override;
  // Codex plans read-only on its own.
  util::Result<std::optional<std::vector<std::string>>> plugin_read_only_tools() const override {
    return std::optional<std::vector<std::string>>();
  }
  std::span<const std::string_view> staging_dirs() const override;
  // The read-only planning road does not exist on this platform.
  std::optional<std::string> launch_refusal(const LaunchRequest& request) const override;
  // The channel's overrides and variables (provider_env.cpp).
  util::Status stage_channel(const nlohmann::ordered_json& provider, const platform::env::Environment& provider_env,
                             const LaunchRequest& request, EngineCommand& command,
                             const std::filesystem::path& app_home) const override;
  // An exec turn needs a CLI that speaks JSON (and resumes, when asked).
  util::Status check_remote_turn(const ProcessCommand& command,
                                 const std::function<std::optional<std::string>(const ProcessCommand&)>& run_remote,
                                 bool resuming) const override;
  // What the private configuration expects and nothing supplies is read from
  // the login shell before the session starts.
  void prepare_session_start(const LaunchRequest& request, EngineCommand& command) const override;
};

std::unique_ptr<EngineAdapter> new_codex_adapter();

// The exec command of a remote turn.
util::Result<EngineCommand> build_exec_command(const LaunchRequest& request, const std::string& executable);

// The exec reader: the records of one output line of `codex exec --json`.
void parse_exec_line(std::string_view line, std::vector<EngineRecord>& out);

// True when `exec --help` lists `--json` and, when resuming, `resume`.
bool exec_probe(std::string_view help_text, bool resuming);

inline constexpr std::string_view kOldCliText =
    "当前 codex CLI 版本过旧，不支持 codex exec --json 调用方式（v1.0.0 起本应用改用此方式调用 codex）。"
    "请升级后重试：npm i -g @openai/codex@latest";

// `error.message`, `error` as text, or `message`; else "codex turn failed".
std::string turn_failure_text(const RecordJson& event);

}  // namespace engine::codex

namespace engine::codex_app {

// The cursor overlay's control channel, when it runs.
struct CursorChannel {
  std::optional<std::string> url;
  std::optional<std::string> token;
};

// The app-server command line of a local run.
util::Result<EngineCommand> build_app_server_command(const LaunchRequest& request, const std::string& executable,
                                                     const CursorChannel& channel);

}  // namespace engine::codex_app
