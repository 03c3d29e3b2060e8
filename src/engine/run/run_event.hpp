// The one way the engine core tells the front end about a run: every emitter owns
// a RunEventContext for its run or turn and emits through it.
#pragma once
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace event_sink { class EventSink; }

namespace engine::reader {

class RunEventContext {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RunEventContext(std::optional<std::string> session_id = std::nullopt);
  ~RunEventContext();
  RunEventContext(RunEventContext&&) noexcept;
  RunEventContext& operator=(RunEventContext&&) noexcept;

  // The one emission operation; `gen_ms` is attached as `genMs` when given.
  void emit_with_gen(event_sink::EventSink& sink, std::string_view run_id, std::string_view engine,
                     std::string_view kind, nlohmann::ordered_json data,
                     std::optional<std::uint64_t> gen_ms);
  void emit(event_sink::EventSink& sink, std::string_view run_id, std::string_view engine,
            std::string_view kind, nlohmann::ordered_json data);

  void start_generation(bool explicit_start);
  void stop_generation();
  std::optional<std::uint64_t> take_generation_ms();

  // Marks the context finished and releases a held terminal event.
  void finish(event_sink::EventSink& sink, std::string_view run_id, std::string_view engine);

  // Per-run state the normaliser and the output reader share with the context.
  std::optional<std::string> session_id;
  std::optional<std::string> pending_failure;
  std::uint64_t follow_up_count = 0;
  bool done_emitted = false;
  bool error_emitted = false;
  bool output_seen = false;
  bool turn_resume_pending = false;
  // A per-turn run whose registry entries moved to their ending keys when its
  // turn ended (its id and session free for the next run).
  bool retired = false;

  std::uint64_t seq() const { return seq_; }
  bool finished() const { return finished_; }
  bool has_held_event() const { return held_kind_.has_value(); }
  bool generation_open() const { return generation_start_.has_value(); }
  bool generation_explicit() const { return generation_explicit_; }

  // Tests replace the wall clock (milliseconds since the epoch, may be negative).
  std::int64_t (*wall_clock_ms)() = nullptr;

 private:
  std::optional<std::string> held_kind_;
  struct Held;
  std::unique_ptr<Held> held_data_;
  struct Writer;
  std::unique_ptr<Writer> writer_;  // made by the first event
  std::optional<Clock::time_point> generation_start_;
  bool generation_explicit_ = false;
  std::uint64_t seq_ = 0;
  std::uint64_t generation_total_ms_ = 0;
  bool finished_ = false;
};

// Plugin-agent runs of these engines report their end only once the run is over.
bool holds_back_terminal_event(std::string_view run_id, std::string_view engine);

// Free-function spellings the callers use.
void emit_run_event(RunEventContext& context, event_sink::EventSink& sink, std::string_view run_id,
                    std::string_view engine, std::string_view kind, nlohmann::ordered_json data,
                    std::optional<std::uint64_t> gen_ms);

}  // namespace engine::reader
