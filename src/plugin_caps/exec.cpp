/*
 * Starts programs for a plugin and ends them again. exec_run and exec_spawn both go through
 * child_command, which checks the plugin and its grant for the program before anything starts.
 * exec_run then waits under a time limit and returns capped output, while exec_spawn returns once
 * the program has started. A program with the plugin lifecycle is handed to
 * plugins::register_spawned, and exec_kill works on a plugin's processes by its id; a detached one
 * is not recorded.
 */
#include "plugin_caps/exec.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/run/resolve.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "plugin_caps/checks.hpp"
#include "plugins/access.hpp"
#include "plugins/processes.hpp"
#include "util/json_member.hpp"
#include "util/quoted.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace plugin_caps {

namespace proc = platform::process;

namespace {

// The program and its environment: the application's own, the plugin's pairs
// on top, and PATH rebuilt with the plugin's directories first. Only the exact
// key PATH takes part; "Path" is just another variable here.
util::Result<proc::SpawnOptions> child_command(const ExecCommand& command) {
  auto grants = TRY(require_enabled_plugin(command.plugin_id));
  auto program = TRY(require_exec_grant(command.plugin_id, grants, command.bin));
  proc::SpawnOptions options;
  // What runs is the program the grant check returned, not command.bin; error texts still use the
  // plugin's own name for it.
  options.program = program;
  options.args = command.args;
  auto env = platform::env::child_environment();
  if (command.env)
    for (auto& [key, value] : *command.env) env[key] = value;
  // This must follow the loop above, which may have copied the plugin's raw PATH into env. The
  // rebuilt list replaces it, so the application's directories are not lost.
  env["PATH"] = engine::resolve::path_dirs(env_path(command.env));
  options.env = std::move(env);
  return options;
}

// The system's text from the process layer's "failed to start P: stage: text".
std::string system_text(const std::string& error) {
  // The last separator counts: "failed to start p: exec: not found" gives "not found". A text
  // without one is returned whole.
  auto cut = error.rfind(": ");
  return cut == std::string::npos ? error : error.substr(cut + 2);
}

std::string start_failure(const ExecCommand& command, const std::string& error) {
  return fmt::format("{}: failed to start {}: {}", command.plugin_id, command.bin, system_text(error));
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const PluginExecRunResult& r) {
  out = nlohmann::ordered_json::object();
  out["code"] = util::json_or_null<nlohmann::ordered_json>(r.code);
  out["stdout"] = r.stdout_text;
  out["stderr"] = r.stderr_text;
}

std::chrono::milliseconds effective_timeout(std::optional<std::uint64_t> timeout_ms) {
  std::uint64_t ms = timeout_ms.value_or(static_cast<std::uint64_t>(kDefaultExecTimeout.count()));
  // The upper bound is applied while the number is still unsigned. A value near 2^64 would
  // otherwise turn negative as a signed millisecond count.
  ms = std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(kLargestExecTimeout.count()));
  return std::chrono::milliseconds(std::max<std::uint64_t>(ms, 1));
}

std::optional<std::string> env_path(const std::optional<EnvMap>& env) {
  if (!env) return std::nullopt;
  auto it = env->find("PATH");
  if (it == env->end()) return std::nullopt;
  return it->second;
}

// The cut comes before the conversion, so the result can exceed 65,536 bytes: each U+FFFD takes
// three.
std::string capped_text(std::string_view bytes) { return util::lossy_utf8(bytes.substr(0, kCaptureLimit)); }

util::Result<ProcessLifecycle> parse_lifecycle(const std::string& plugin_id, const std::optional<std::string>& lifecycle) {
  if (!lifecycle || *lifecycle == "detached") return ProcessLifecycle::Detached;
  if (*lifecycle == "plugin") return ProcessLifecycle::Plugin;
  return util::fail(fmt::format("{}: invalid lifecycle {} (expected \"detached\" or \"plugin\")", plugin_id,
                                util::quoted(*lifecycle)));
}

util::Result<PluginExecRunResult> exec_run(const ExecCommand& command, std::optional<std::uint64_t> timeout_ms) {
  auto options = TRY(child_command(command));
  const auto limit = effective_timeout(timeout_ms);
  // The group outlives the run only as long as this call: whatever the
  // program leaves running ends with it, on every road out.
  auto group = proc::KillGroup::create();
  // Without a group the program still runs; only the sweep of what it leaves behind is lost.
  if (group)
    options.group = *group;
  else
    diag::warn(diag::Component::engine, "kill group failed; orphan sweep disabled for this run: {}", group.error());
  auto output = proc::run_with_timeout(options, limit, kReadLimit);
  // Drops the copy in options, so that `group` is the one this function holds until it returns.
  options.group.reset();
  if (!output) {
    // The process layer's wording decides the branch, so this prefix must match its text exactly.
    if (output.error().starts_with("failed to start ")) return util::fail(start_failure(command, output.error()));
    return util::fail(fmt::format("{}: failed to run {}: {}", command.plugin_id, command.bin, output.error()));
  }
  // A timeout is an error, so output captured up to that point is not returned.
  if (output->timed_out)
    return util::fail(fmt::format("{}: {} timed out after {}ms", command.plugin_id, command.bin, limit.count()));
  PluginExecRunResult result;
  result.code = output->status.code;
  result.stdout_text = capped_text(output->stdout_text);
  result.stderr_text = capped_text(output->stderr_text);
  return result;
}

util::Status exec_spawn(const ExecCommand& command, const std::optional<std::string>& lifecycle) {
  auto options = TRY(child_command(command));
  // Parsed before any spawn, so an unknown word starts nothing.
  auto kind = TRY(parse_lifecycle(command.plugin_id, lifecycle));
  if (kind == ProcessLifecycle::Detached) {
    // Nobody's once started, as a program the user opens: a session of its
    // own and no group, so it outlives the application.
    options.new_session = true;
    // The handle is dropped on return and never registered, so exec_kill has no record of this
    // program.
    auto child = proc::spawn(options);
    if (!child) return util::fail(start_failure(command, child.error()));
    return {};
  }
  plugins::SpawnedProcess entry;
  if (auto group = proc::KillGroup::create())
    entry.group = *group;
  else
    diag::warn(diag::Component::engine, "kill group failed; orphan sweep disabled for this run: {}", group.error());
  options.group = entry.group;
  auto child = proc::spawn(options);
  if (!child) return util::fail(start_failure(command, child.error()));
  // Only a child that started is registered; the entry takes its handle and group along.
  entry.child = std::move(*child);
  plugins::register_spawned(command.plugin_id, std::move(entry));
  return {};
}

util::Result<std::uint64_t> exec_kill(const std::string& plugin_id) {
  (void)TRY(plugins::load_plugin_permissions(plugin_id));
  // The loaded permissions are discarded. Only a failure to load matters, and it ends the call
  // before this line.
  return static_cast<std::uint64_t>(plugins::kill_plugin_processes(plugin_id));
}

}  // namespace plugin_caps
