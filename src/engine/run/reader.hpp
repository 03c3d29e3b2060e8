// The output reader of per-turn agent processes and the record normaliser that
// every engine's records pass through on their way to run events.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/run/adapter.hpp"
#include "engine/run/line_reader.hpp"
#include "engine/run/record.hpp"
#include "engine/run/registry.hpp"
#include "engine/run/run_event.hpp"

namespace db { class Db; }
namespace event_sink { class EventSink; }

namespace engine::reader {

// What the spawner hands to the output reader and what the normaliser reads of
// a run. Dropping it cleans the run up: staging paths removed, the computer-use
// injection released, the run-id entry removed while it carries this run's
// process id; the kill-on-close group is let go last.
struct RunReaderContext {
  std::string engine;
  std::string run_id;
  // The settings a kept-alive process was started with (run id empty).
  std::optional<KeptAliveSession> keep_alive;
  std::shared_ptr<event_sink::EventSink> sink;
  std::shared_ptr<Registries> registry;
  std::shared_ptr<db::Db> plan_review_store;
  std::vector<std::filesystem::path> staging_paths;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::optional<std::string>> comparison_model;  // absent, null or a text
  std::unique_ptr<EngineAdapter> adapter;
  std::shared_ptr<ChildSlot> child;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StderrTail> stderr_tail = std::make_shared<StderrTail>();  // replaced by the stderr task's
  std::shared_ptr<StderrTail> stdout_tail = std::make_shared<StderrTail>();
  std::shared_ptr<ComputerUseInjection> computer_use;
  std::shared_ptr<platform::process::KillGroup> job;
  std::uint32_t pid = 0;

  RunReaderContext() = default;
  ~RunReaderContext();
  RunReaderContext(const RunReaderContext&) = delete;
  RunReaderContext& operator=(const RunReaderContext&) = delete;
};

// Turns one record into run events through the run's event context. Records of
// one run come strictly in order with the same context. Never fails.
void normalize_engine_record(const RunReaderContext& run, RunEventContext& ctx, EngineRecord record);
// The end of a run: the native plan requests still parked under the key
// expire, each announced through the normaliser as settled "expired".
void expire_open_plan_reviews(const RunReaderContext& run, RunEventContext& ctx, const std::string& session_key);
// The registry key under which the run's entry for `key` (its run id or a
// session id) lies now: its ending key once the turn freed them.
std::string registry_key(const RunReaderContext& run, const RunEventContext& ctx, const std::string& key);
void capture_session_id(const RunReaderContext& run, RunEventContext& ctx, const std::string& session_id,
                        bool emit);

// The whole run of a per-turn process: reads its output, feeds the normaliser,
// ends the run. Started on a thread of its own; `task` is its handle in the
// run's task slot (an abort wakes its wait and skips everything but clean-up).
// `wake_fd` turns readable when the task is aborted.
void run_reader_task(std::unique_ptr<RunReaderContext> run, int stdout_fd, std::shared_ptr<TaskHandle> task,
                     int wake_fd);
// Starts the reader on its own thread and answers its handle.
std::shared_ptr<TaskHandle> spawn_reader_task(std::unique_ptr<RunReaderContext> run, int stdout_fd);

// Secrets in engine output replaced by "***".
std::string redact_secrets(std::string_view text);
// `model` and `effort`, each only when present and not blank (texts untrimmed).
nlohmann::ordered_json model_effort_object(const std::optional<std::string>& model,
                                           const std::optional<std::string>& effort);
// The first of the two keys that holds a non-negative integer.
std::optional<std::uint64_t> first_unsigned_field(const nlohmann::json& value, std::string_view first,
                                                  std::string_view second);

}  // namespace engine::reader
