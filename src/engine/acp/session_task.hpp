// The frame every ACP session task runs its turn in: a thread of its own (a
// turn may wait 30 minutes for its prompt), the run's event context, and the
// abort hook that ends the agent's tree.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/acp/agent_requests.hpp"
#include "engine/run/reader.hpp"
#include "engine/run/spawn.hpp"
#include "util/diag.hpp"

namespace engine::acp {

struct AcpTurn {
  SessionTaskInputs in;
  std::shared_ptr<TaskHandle> task;
  reader::RunReaderContext run;
  reader::RunEventContext ctx;

  explicit AcpTurn(SessionTaskInputs inputs);

  // Records go to the normaliser until the task is aborted.
  void emit(EngineRecord record);
  acp::RecordSink sink();
  bool ended() const { return ctx.done_emitted || ctx.error_emitted; }
  bool interrupted() const { return in.cancel && in.cancel->load(); }
  bool aborted() const { return task && task->aborted(); }

  // The connection's group, which an abort kills.
  void hold_job(std::shared_ptr<platform::process::KillGroup> job);
  void release_job();

  // The end every session shares: pending questions settled, the live entries
  // that still carry this run's generation removed, the sink flushed.
  void settle_pending(const std::vector<std::string>& keys);
  void remove_entries(const std::vector<std::string>& keys);
  void flush();
  // The last steps every session shares, in order: the failure unless the
  // user interrupted, `done` (with the usage unless interrupted) unless the
  // turn already ended, the entries under `keys` removed, the sink flushed,
  // the staging files removed and the group released.
  void finish(const std::optional<std::string>& failure, const std::optional<nlohmann::ordered_json>& usage,
              const std::vector<std::string>& keys);

  std::mutex job_mutex;
  std::shared_ptr<platform::process::KillGroup> job;
};

// Runs `body` on a thread of its own; the handle is finished when it returns.
std::shared_ptr<TaskHandle> start_turn_thread(SessionTaskInputs inputs, std::function<void(AcpTurn&)> body);

// The granted roots that are folders, each checked on the blocking pool (links
// followed); every other root writes the line `skipped` to standard error.
std::vector<std::string> directory_roots(const std::vector<std::string>& roots, diag::Lead skipped);

}  // namespace engine::acp
