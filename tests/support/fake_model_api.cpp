#include "support/fake_model_api.hpp"

#include "settings/path_checks.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/npm_pins.hpp"

namespace testing_support {

namespace fs = std::filesystem;
namespace proc = platform::process;

FakeModelApi::FakeModelApi(const nlohmann::json& scenario) {
  log_ = dir_ / "requests.jsonl";
  write_file(dir_ / "scenario.json", scenario.dump());
  auto group = proc::KillGroup::create();
  if (!group) throw std::runtime_error(group.error());
  group_ = *group;
  proc::SpawnOptions o;
  auto python = proc::find_program("python3");
  if (!python) throw std::runtime_error("python3 not found");
  o.program = *python;
  o.args = {std::string(ORVANE_TEST_SOURCE_DIR) + "/peers/fake_model_api.py", (dir_ / "scenario.json").string(),
            log_.string()};
  o.stdout_mode = proc::Stdio::Pipe;
  o.group = group_;
  auto child = proc::spawn(o);
  if (!child) throw std::runtime_error(child.error());
  child_ = std::make_unique<proc::Child>(std::move(*child));
  std::string line;
  char c;
  while (::read(child_->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  port_ = std::stoi(line);
}

FakeModelApi::~FakeModelApi() {
  group_->kill();
  (void)child_->wait();
}

std::string FakeModelApi::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

namespace {
template <class J>
std::vector<J> logged_requests(const fs::path& log) {
  std::vector<J> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(J::parse(line));
  return out;
}
}  // namespace

std::vector<nlohmann::json> FakeModelApi::requests() const { return logged_requests<nlohmann::json>(log_); }

std::vector<nlohmann::ordered_json> FakeModelApi::requests_in_order() const {
  return logged_requests<nlohmann::ordered_json>(log_);
}

std::vector<nlohmann::json> FakeModelApi::model_requests() const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests()) {
    auto path = r["path"].get<std::string>();
    path = path.substr(0, path.find('?'));
    if (r["method"] == "POST" && (path.ends_with("/messages") || path.ends_with("/responses") ||
                                  path.ends_with("/chat/completions")))
      out.push_back(r);
  }
  return out;
}

std::optional<fs::path> pinned_cli(const std::string& bin) {
  auto path = testing_support::npm_pins("npm-cli") / "node_modules" / ".bin" / bin;
  if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

std::string pinned_cli_missing(const std::string& bin) {
  return "the pinned " + bin + " CLI is not installed under " + testing_support::npm_pins("npm-cli").string() +
         " (scripts/install-deps.sh installs it; the install failed or was not run)";
}

std::optional<std::string> pinned_cli_refused_by_desk() {
  // The desktop's own rule, on the folder the links of the build tree lead to.
  std::error_code ec;
  auto folder = fs::canonical(testing_support::npm_pins("npm-cli"), ec);
  if (ec) return std::nullopt;
  if (auto refused = settings::reject_temp_location(folder, "binaries"); !refused)
    return "the pinned CLIs lie in " + folder.string() + ", which the desktop refuses (" + refused.error() +
           "); set ORVANE_NPM_CACHE to a folder outside the temporary folders";
  return std::nullopt;
}

std::map<std::string, std::string> claude_cli_env(const FakeModelApi& api) {
  return {{"ANTHROPIC_BASE_URL", api.base_url()},
          {"ANTHROPIC_API_KEY", "sk-ant-fake-key"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"DISABLE_TELEMETRY", "1"},
          {"DISABLE_ERROR_REPORTING", "1"}};
}

CliRun run_cli(const fs::path& cli, const std::vector<std::string>& args, const fs::path& home, const fs::path& cwd,
               const std::map<std::string, std::string>& env, int timeout_seconds) {
  proc::SpawnOptions options;
  options.program = cli;
  options.args = args;
  auto environment = platform::env::child_environment();
  environment["HOME"] = home.string();
  for (const auto& [k, v] : env) environment[k] = v;
  options.env = environment;
  options.cwd = cwd;
  auto ran = proc::run_with_timeout(options, std::chrono::seconds(timeout_seconds));
  if (!ran) return {false, {}, ran.error()};
  return {true, ran->stdout_text, ran->stderr_text};
}

void write_pi_fake_models(const std::filesystem::path& agent_dir, const FakeModelApi& api) {
  std::filesystem::create_directories(agent_dir);
  std::ofstream(agent_dir / "models.json")
      << nlohmann::json{{"providers",
                         {{"fake",
                           {{"baseUrl", api.base_url() + "/v1"},
                            {"api", "openai-completions"},
                            {"apiKey", "x"},
                            {"compat", {{"supportsDeveloperRole", false}, {"supportsReasoningEffort", false}}},
                            {"models", nlohmann::json::array({nlohmann::json{{"id", "m"}, {"contextWindow", 1000}}})}}}}}}
             .dump();
}

}  // namespace testing_support
