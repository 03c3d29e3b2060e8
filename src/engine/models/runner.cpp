/*
 * Runs local engine CLIs for the model sources and checks the words that go into remote scripts. A
 * caller gets the executable from `engine_program` and passes it to `run_model_command`, which
 * builds the environment, waits under a time limit and turns every outcome but exit status 0 into
 * an error that starts with the label. The limits are process-wide atomics, read at the time of
 * each call.
 */
#include "engine/models/runner.hpp"

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "engine/run/adapter.hpp"
#include "engine/run/child.hpp"
#include "engine/run/resolve.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "util/utf8.hpp"

namespace engine::models {

namespace {
// Held as millisecond counts so that each can be atomic. The two are loaded and stored separately,
// not as one unit.
std::atomic<long long> g_command_ms{15'000};
std::atomic<long long> g_probe_ms{20'000};
}  // namespace

Limits limits() {
  return Limits{std::chrono::milliseconds(g_command_ms.load()), std::chrono::milliseconds(g_probe_ms.load())};
}

void set_limits(Limits l) {
  g_command_ms = l.command.count();
  g_probe_ms = l.probe.count();
}

std::string engine_program(std::string_view engine) {
  auto& svc = services();
  // The settings hook may be unset; default settings then go into the search.
  auto settings = svc.load_settings ? svc.load_settings() : EngineSettings{};
  return resolve::engine_binary(settings, engine);
}

util::Result<std::string> run_model_command(const std::string& program, const std::vector<std::string>& args,
                                            std::string_view label, std::chrono::milliseconds limit) {
  namespace proc = platform::process;
  auto command = resolve::command_for_executable(program);
  proc::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  // Resolving the executable may already yield arguments of its own; the caller's come after them.
  options.args.insert(options.args.end(), args.begin(), args.end());
  // With no input to read, a CLI that prompts meets end of file and does not wait for an answer.
  options.stdin_mode = proc::Stdio::Null;
  auto env = platform::env::child_environment();
  // A "#!/usr/bin/env node" script finds the node installed beside it.
  auto own_dir = std::filesystem::path(command.program).parent_path().string();
  auto search = resolve::default_path_value();
  // Replaces any inherited PATH. "/opt/x/bin/tool" gives "/opt/x/bin:" plus the search path. A
  // bare program name has no folder, and the separator is left out when either side is empty,
  // since an empty PATH element means the current directory.
  env.insert_or_assign("PATH", own_dir.empty() ? search : search.empty() ? own_dir : own_dir + ":" + search);
  options.env = std::move(env);
  // Whatever the CLI starts dies with it when the limit passes.
  if (auto group = proc::KillGroup::create()) options.group = std::move(*group);
  auto out = output_with_time_limit(std::move(options), limit);
  if (!out) return util::fail(fmt::format("{}: {}", label, out.error()));
  // Checked before the exit status, so that a child ended by the limit is reported as a timeout
  // and not as a signal.
  if (out->timed_out) return util::fail(fmt::format("{} timed out after {} ms", label, limit.count()));
  if (!out->status.success()) {
    // A status without an exit code means the child was ended by a signal.
    if (out->status.code) return util::fail(fmt::format("{} exited with status {}", label, *out->status.code));
    return util::fail(fmt::format("{} ended by signal {}", label, out->status.signal.value_or(0)));
  }
  return util::lossy_utf8(out->stdout_bytes);
}

util::Result<std::string> run_model_command(const std::string& program, const std::vector<std::string>& args,
                                            std::string_view label) {
  return run_model_command(program, args, label, limits().command);
}

}  // namespace engine::models

namespace engine::models::wsl {

namespace {
bool safe_command_text(std::string_view text) {
  if (text.empty()) return false;
  // One character outside the set refuses the whole text: "~/bin/tool" passes, "my tool" does not.
  // The tilde is allowed because the shell expands it when it stands unquoted at the start.
  for (unsigned char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_' || c == '~')) return false;
  return true;
}
}  // namespace

std::optional<std::string> remote_cd_dir(const wsl_transport::RemoteTarget& target) {
  std::string dir = target.workspace.value_or("~");
  if (!wsl_transport::is_shell_safe_word(dir)) return std::nullopt;
  return dir;
}

std::optional<std::string> remote_engine_command(const wsl_transport::RemoteTarget& target, std::string_view engine) {
  auto it = target.engine_paths.find(std::string(engine));
  if (it == target.engine_paths.end() || !safe_command_text(it->second)) return std::nullopt;
  return it->second;
}

}  // namespace engine::models::wsl
