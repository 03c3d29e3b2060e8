// The loopback fake of the agents' model services (tests/peers/fake_model_api.py)
// as a child of the test, and the pinned agent CLIs that scripts/install-deps.sh
// puts under the build tree.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

namespace platform::process { class KillGroup; class Child; }

namespace testing_support {

class FakeModelApi {
 public:
  // `scenario` as the script's header describes it ({"replies": [...], "default": ...}).
  explicit FakeModelApi(const nlohmann::json& scenario);
  ~FakeModelApi();
  FakeModelApi(const FakeModelApi&) = delete;
  FakeModelApi& operator=(const FakeModelApi&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // http://127.0.0.1:N
  // Every request so far: {"method", "path", "headers", "body"}.
  std::vector<nlohmann::json> requests() const;
  // Only the POSTs that asked for a model reply (messages, responses, chat completions).
  std::vector<nlohmann::json> model_requests() const;
  // Every request so far with the keys of its body and headers in the order they came.
  std::vector<nlohmann::ordered_json> requests_in_order() const;

 private:
  ScratchDir dir_{"fake-model-api"};
  std::filesystem::path log_;
  std::shared_ptr<platform::process::KillGroup> group_;
  std::unique_ptr<platform::process::Child> child_;
  int port_ = 0;
};

// The pinned CLI `bin` (claude, codex, opencode, pi) when installed, else none.
std::optional<std::filesystem::path> pinned_cli(const std::string& bin);
// The skip message for a CLI that is missing.
std::string pinned_cli_missing(const std::string& bin);
// Why the desktop cannot be handed a pinned CLI, if it cannot: a build tree
// under the temporary folder keeps the CLIs there, and the desktop refuses
// agent programs under it.
std::optional<std::string> pinned_cli_refused_by_desk();

// pi's models.json in `agent_dir` (PI_CODING_AGENT_DIR): one provider "fake"
// on `api` with the one model "m", so a run asks for the model "fake/m".
void write_pi_fake_models(const std::filesystem::path& agent_dir, const FakeModelApi& api);

// The variables that point the Claude Code CLI at `api` and keep it offline.
std::map<std::string, std::string> claude_cli_env(const FakeModelApi& api);

// What a CLI run printed: `stdout_text` and `stderr_text`, or why it did not run.
struct CliRun {
  bool ran = false;
  std::string stdout_text;
  std::string stderr_text;
};
// One headless run of `cli` in `cwd`, with HOME at `home` and `env` over the
// inherited environment.
CliRun run_cli(const std::filesystem::path& cli, const std::vector<std::string>& args, const std::filesystem::path& home,
               const std::filesystem::path& cwd, const std::map<std::string, std::string>& env, int timeout_seconds);

}  // namespace testing_support
