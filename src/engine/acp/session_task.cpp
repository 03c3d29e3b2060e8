/*
 * Carries a turn from its own thread to its last record. start_turn_thread ties an AcpTurn to a
 * TaskHandle: the thread owns the turn while the body runs, and the abort hook reaches it only
 * weakly. Records pass through emit, which goes quiet once the task is aborted, and finish closes
 * the turn. The process group is the state shared between the threads, so job_mutex guards it.
 */
#include "engine/acp/session_task.hpp"

#include <sys/stat.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "engine/run/child.hpp"
#include "engine/run/spawn.hpp"

namespace engine::acp {

AcpTurn::AcpTurn(SessionTaskInputs inputs) : in(std::move(inputs)), ctx(in.session_id) {
  fill_run_context(run, in);
}

void AcpTurn::emit(EngineRecord record) {
  if (aborted() || !in.sink) return;
  reader::normalize_engine_record(run, ctx, std::move(record));
}

acp::RecordSink AcpTurn::sink() {
  return [this](EngineRecord r) { emit(std::move(r)); };
}

void AcpTurn::hold_job(std::shared_ptr<platform::process::KillGroup> j) {
  std::lock_guard lock(job_mutex);
  job = std::move(j);
}

void AcpTurn::release_job() {
  std::lock_guard lock(job_mutex);
  job.reset();
}

void AcpTurn::settle_pending(const std::vector<std::string>& keys) {
  if (!in.registry) return;
  for (const auto& key : keys)
    for (auto& id : registry::take_pending_requests(*in.registry, key)) emit(record::QuestionSettled{id});
}

void AcpTurn::remove_entries(const std::vector<std::string>& keys) {
  if (!in.registry) return;
  for (const auto& key : keys) registry::remove_live_session_if_current(*in.registry, key, in.pid);
}

void AcpTurn::flush() {
  if (in.sink) in.sink->flush();
}

void AcpTurn::finish(const std::optional<std::string>& failure, const std::optional<nlohmann::ordered_json>& usage,
                     const std::vector<std::string>& keys) {
  if (failure && !interrupted()) emit(record::Error{*failure});
  // Checked after the error is emitted: once the context has marked an error or a done, no further
  // Done follows.
  if (!ended() && !aborted()) emit(record::Done{ctx.session_id, interrupted() ? std::nullopt : usage});
  remove_entries(keys);
  flush();
  remove_staging_path(in.command.staging_paths);
  release_job();
}

std::shared_ptr<TaskHandle> start_turn_thread(SessionTaskInputs inputs, std::function<void(AcpTurn&)> body) {
  auto turn = std::make_shared<AcpTurn>(std::move(inputs));
  // The turn holds the task, so a strong pointer in the task's hook would form a cycle and keep
  // both alive.
  std::weak_ptr<AcpTurn> weak = turn;
  auto task = std::make_shared<TaskHandle>([weak] {
    // An abandoned turn ends its agent; the request loop then sees the end of
    // the agent's output and the task only cleans up.
    if (auto t = weak.lock()) {
      // The copy keeps the group alive if release_job runs meanwhile, and lets the kill happen
      // outside the lock.
      std::shared_ptr<platform::process::KillGroup> job;
      {
        std::lock_guard lock(t->job_mutex);
        job = t->job;
      }
      if (job) runtime::spawn_blocking([job] { job->kill(); });
    }
  });
  // Set before the thread starts, because aborted() reads this pointer without a lock.
  turn->task = task;
  runtime::spawn_thread("acp-turn", [turn, task, body = std::move(body)] {
    body(*turn);
    task->mark_finished();
  });
  return task;
}

std::vector<std::string> directory_roots(const std::vector<std::string>& roots, diag::Lead skipped) {
  std::vector<std::string> kept;
  for (const auto& root : roots) {
    std::promise<bool> answer;
    auto is_dir = answer.get_future();
    runtime::spawn_blocking([&] {
      struct stat st{};
      answer.set_value(::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    });
    // Blocks until this root is answered, so the roots are checked one by one and keep their
    // order.
    if (is_dir.get())
      kept.push_back(root);
    else
      diag::warn(skipped.component, "{}", skipped.text);
  }
  return kept;
}

}  // namespace engine::acp
