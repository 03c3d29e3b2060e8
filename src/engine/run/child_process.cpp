// The parts of child-process handling that sit on the platform process layer.
#include <fmt/format.h>

#include "engine/run/child.hpp"
#include "engine/run/npm_prefix.hpp"
#include "engine/run/resolve.hpp"
#include "util/diag.hpp"

namespace engine {

namespace proc = platform::process;

// The group stands in for a job object; the messages keep their names so that
// existing diagnostics searches still find them.
std::shared_ptr<proc::KillGroup> attach_kill_on_close_job(proc::Child& child) {
  // Only a confirmed exit returns here; when the state can't be read, attaching is still tried.
  auto status = child.try_wait();
  if (status && status->has_value()) return nullptr;
  auto group = new_kill_on_close_job();
  if (!group) return nullptr;
  // The fresh group is given up when the child can't join it, so a caller never holds a group that
  // lacks its child.
  if (auto added = group->add(child); !added) {
    diag::warn(diag::Component::engine, "AssignProcessToJobObject failed; orphan sweep disabled for this run");
    return nullptr;
  }
  return group;
}

std::shared_ptr<proc::KillGroup> new_kill_on_close_job() {
  auto group = proc::KillGroup::create();
  if (!group) {
    diag::warn(diag::Component::engine, "CreateJobObjectW failed; orphan sweep disabled for this run");
    return nullptr;
  }
  return std::move(*group);
}

namespace registry {
// The result is dropped: callers get no sign of whether the tree was gone within the 3 seconds.
void kill_process_tree(proc::Child& child) { (void)proc::kill_tree(child, std::chrono::seconds(3)); }
void terminate_process_tree(proc::Child& child) {
  kill_process_tree(child);
  (void)child.wait_for(std::chrono::milliseconds(250));
}
}  // namespace registry

// Both streams are forced to pipes, whatever modes the caller set, because the output is collected
// from them. A time-out is not an error result: it comes back as a value with timed_out set, so
// callers must check that as well as the status.
util::Result<TimedOutput> output_with_time_limit(proc::SpawnOptions options, std::chrono::milliseconds limit,
                                                 std::size_t max_output) {
  options.stdout_mode = proc::Stdio::Pipe;
  options.stderr_mode = proc::Stdio::Pipe;
  auto out = TRY(proc::run_with_timeout(options, limit, max_output));
  return TimedOutput{out.status, std::move(out.stdout_text), std::move(out.stderr_text), out.timed_out};
}

util::Result<TimedOutput> output_with_time_limit(proc::SpawnOptions options, std::chrono::milliseconds limit,
                                                 std::size_t max_output,
                                                 const std::function<void(std::string_view)>& on_stdout) {
  options.stdout_mode = proc::Stdio::Pipe;
  options.stderr_mode = proc::Stdio::Pipe;
  auto out = TRY(proc::run_with_timeout(options, limit, max_output, on_stdout));
  // The empty braces are stdout_bytes: its content has already gone to on_stdout piece by piece.
  return TimedOutput{out.status, {}, std::move(out.stderr_text), out.timed_out};
}

}  // namespace engine

namespace engine::reader {

// The descriptor is taken out of the child first, since from then on the slot or the writer thread
// closes it.
std::shared_ptr<StdinSlot> hand_off_stdin(proc::Child& child, std::optional<std::string> payload, bool keep_open) {
  return hand_off_stdin_fd(child.release_stdin(), std::move(payload), keep_open);
}

}  // namespace engine::reader

namespace engine::resolve {

// Tries to work out the prefix without starting npm, and runs "npm config get prefix" only when
// that gives nothing. The text is returned as printed, so trimming is left to the caller.
std::optional<std::string> run_npm_prefix_probe(const fs::path& npm, const std::string& path_value) {
  proc::SpawnOptions options;
  auto command = command_for_executable(npm.string());
  options.program = command.program;
  options.args = command.args;
  // Appended rather than assigned, to keep any leading arguments the command for this executable
  // already has.
  options.args.insert(options.args.end(), {"config", "get", "prefix"});
  auto env = platform::env::child_environment();
  // Replaced before the lookup below, so that the lookup and the npm process work from the same
  // PATH.
  env["PATH"] = path_value;
  std::error_code ec;
  // An error leaves the folder empty, which is never plain.
  if (auto plain = plain_npm_prefix(npm, env, fs::current_path(ec))) return plain;
  // Moved only now, because the lookup above still reads it.
  options.env = std::move(env);
  options.stdin_mode = proc::Stdio::Null;
  auto out = output_with_time_limit(std::move(options), kNpmProbeTimeout, kNpmProbeOutputCap);
  // Failing to start, running out of time and a non-zero exit all read as no prefix.
  if (!out || out->timed_out || !out->status.success()) return std::nullopt;
  // Output that reached the cap may be cut anywhere: it gives no folder.
  if (out->stdout_bytes.size() >= kNpmProbeOutputCap) return std::nullopt;
  return out->stdout_bytes;
}

}  // namespace engine::resolve
