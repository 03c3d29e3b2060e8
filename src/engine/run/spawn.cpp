#include "engine/run/spawn.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "engine/run/child.hpp"
#include "engine/run/reader.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/run_event.hpp"
#include "core/runtime.hpp"
#include "util/utf8.hpp"

namespace engine {

namespace proc = platform::process;

std::uint32_t next_synthetic_pid() {
  // fetch_add returns the old value: the first caller gets 2147483647, the next 2147483648. Beyond
  // the first, values up to the wrap lie above the signed 32-bit range that Linux process ids use.
  static std::atomic<std::uint32_t> counter{2147483647u};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- session tasks

namespace {

struct SessionTasks {
  // Guards the map for both registration and look-up.
  std::mutex mutex;
  std::map<std::string, SessionTask, std::less<>> tasks;
};

SessionTasks& session_tasks() {
  // Built on first use, so registering works even while other files' static objects are still
  // being set up.
  static SessionTasks t;
  return t;
}

}  // namespace

void register_session_task(std::string_view engine, SessionTask task) {
  auto& t = session_tasks();
  std::lock_guard lock(t.mutex);
  t.tasks.insert_or_assign(std::string(engine), std::move(task));
}

SessionTask session_task_for(std::string_view engine) {
  auto& t = session_tasks();
  std::lock_guard lock(t.mutex);
  // The task is copied out under the lock and called by the caller after it is released.
  if (auto it = t.tasks.find(engine); it != t.tasks.end()) return it->second;
  return standin_session_task;
}

platform::env::Environment command_environment(const ProcessCommand& command) {
  auto env = platform::env::child_environment();
  // The order decides who wins: removals come first, so a name both unset and set by the command
  // ends up set. PATH is written last and overrides one the command brings.
  for (auto& name : command.env_unset) env.erase(name);  // the channel's own replace the user's
  if (command.env)
    for (auto& [k, v] : *command.env) env.insert_or_assign(k, v);
  env.insert_or_assign("PATH", resolve::default_path_value());
  return env;
}

void fill_run_context(reader::RunReaderContext& run, const SessionTaskInputs& in) {
  run.engine = in.engine;
  run.run_id = in.run_id;
  run.sink = in.sink;
  run.registry = in.registry;
  run.plan_review_store = in.db;
  run.session_id = in.session_id;
  // Without a flag in the inputs the context keeps the one it already has.
  if (in.cancel) run.cancel = in.cancel;
  run.pid = in.pid;
}

std::shared_ptr<TaskHandle> standin_session_task(SessionTaskInputs in) {
  auto task = std::make_shared<TaskHandle>();
  // The thread owns its copy of the inputs and shares the handle with the caller, so both outlive
  // this function's return.
  runtime::spawn_thread("standin-turn", [in = std::move(in), task] {
    reader::RunEventContext ctx(in.session_id);
    // An aborted task reports nothing but still removes its entries below.
    if (in.sink && !task->aborted()) {
      ctx.error_emitted = true;
      ctx.emit(*in.sink, in.run_id, in.engine, "error",
               nlohmann::ordered_json(fmt::format("engine {} session is not available yet", in.engine)));
      // Must follow the emit: for runs whose terminal event is held back, finish is what sends the
      // error.
      ctx.finish(*in.sink, in.run_id, in.engine);
      in.sink->flush();
    }
    if (in.registry) {
      // The run may be entered under its session id as well as its run id. The pid check spares an
      // entry that a newer run has since put under the same key.
      if (in.session_id) registry::remove_live_session_if_current(*in.registry, *in.session_id, in.pid);
      registry::remove_live_session_if_current(*in.registry, in.run_id, in.pid);
    }
    // Comes last, so that whoever sees the handle finished also finds the entries gone.
    task->mark_finished();
  });
  return task;
}

// ---------------------------------------------------------------- per-turn process

util::Result<std::optional<std::string>> start_per_turn_process(PerTurnLaunch l) {
  auto& cmd = l.command;
  proc::SpawnOptions options;
  options.program = cmd.command.program;
  options.args = cmd.command.args;
  options.cwd = l.cwd ? *l.cwd : l.workspace_path;
  // With neither text to send nor a need to keep input open, the child reads from the null device
  // and sees end of file at once.
  bool stdin_pipe = cmd.stdin_text.has_value() || cmd.keep_stdin_open;
  options.stdin_mode = stdin_pipe ? proc::Stdio::Pipe : proc::Stdio::Null;
  options.stdout_mode = proc::Stdio::Pipe;
  options.stderr_mode = proc::Stdio::Pipe;
  options.env = command_environment(cmd.command);
  std::shared_ptr<proc::KillGroup> job = new_kill_on_close_job();
  options.group = job;
  auto spawned = proc::spawn(options);
  // Drops the options' share of the group, which would otherwise last until this function returns.
  options.group.reset();
  if (!spawned) {
    discard_prepared_command(cmd);
    return util::fail(fmt::format("failed to spawn {}: {}", l.program, spawned.error()));
  }
  auto child = std::move(*spawned);
  std::shared_ptr<reader::StdinSlot> stdin_slot;
  if (stdin_pipe) stdin_slot = reader::hand_off_stdin(child, cmd.stdin_text, cmd.keep_stdin_open);
  // A pid that is not positive becomes 0 instead of wrapping to a huge unsigned number.
  auto pid = static_cast<std::uint32_t>(child.pid() > 0 ? child.pid() : 0);
  int stdout_fd = child.release_stdout();
  int stderr_fd = child.release_stderr();
  // The released descriptors belong to this function now, so whichever one exists is closed by
  // hand. The child is already running, hence it is killed and then waited for, which reaps it.
  if (stdout_fd < 0 || stderr_fd < 0) {
    if (stdout_fd >= 0) ::close(stdout_fd);
    if (stderr_fd >= 0) ::close(stderr_fd);
    registry::kill_process_tree(child);
    (void)child.wait();
    discard_prepared_command(cmd);
    job.reset();
    return util::fail("missing stdout/stderr pipe after spawn");
  }

  auto handles = RunHandles::for_child(l.run_id, std::move(child), job, stdin_slot);
  // The request's own flag and slot take precedence, since the run's placeholder already holds
  // them and a cancel may have arrived through them.
  handles.cancel = l.cancel ? l.cancel : handles.cancel;
  handles.task = l.task_slot ? l.task_slot : handles.task;
  auto child_slot = handles.child;
  registry::insert_live_session(*l.registry, l.run_id, handles);
  // A session id that already has a live entry keeps it; this run is then reachable by its run id
  // alone.
  if (cmd.session_id) registry::insert_live_session_if_absent(*l.registry, *cmd.session_id, handles);

  auto stderr_tail = reader::spawn_stderr_tail(stderr_fd);
  registry::record_run_session(*l.registry, l.run_id, l.workspace_path);

  auto run = std::make_unique<reader::RunReaderContext>();
  run->engine = l.engine;
  run->run_id = l.run_id;
  // Has to be read before the adapter is moved into the context below, which leaves l.adapter
  // null.
  if (l.adapter && l.adapter->keeps_process_alive() && l.sink_is_engine_sink)
    run->keep_alive = KeptAliveSession{{}, l.model, l.effort, l.permission, l.provider_id, l.memory_bot, l.allowed_tools};
  run->sink = l.sink;
  run->registry = l.registry;
  run->plan_review_store = l.db;
  run->staging_paths = cmd.staging_paths;
  run->session_id = cmd.session_id;
  run->model = l.display_model;
  // An effort of blanks only counts as none; otherwise the text is passed on untrimmed.
  run->effort = l.display_effort && !util::trim_ascii_space_string(*l.display_effort).empty() ? l.display_effort : std::nullopt;
  run->comparison_model = l.comparison_model;
  run->adapter = std::move(l.adapter);
  run->child = child_slot;
  run->cancel = handles.cancel;
  run->stderr_tail = std::move(stderr_tail);
  run->computer_use = cmd.computer_use;
  run->job = std::move(job);
  run->pid = pid;
  auto session_id = cmd.session_id;
  auto task = reader::spawn_reader_task(std::move(run), stdout_fd);
  // The registered entry shares this slot, so filling it now makes the reader task reachable
  // through an entry made earlier.
  handles.task->replace(std::move(task));
  return session_id;
}

}  // namespace engine
