// Everything the back end tells the front end leaves through the EventEmitter.
// Batching sinks sit in front of it for the high-rate streams.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace event_sink {

using BatchText = std::shared_ptr<const std::string>;

// How the receivers of broadcast events keep up: none listens, at least one
// has room for more, or every one is behind (has half its bound or more
// waiting). A producer that can wait (a terminal's reader) waits while they
// are behind, instead of sending what would only be dropped.
enum class Uptake { NoReceiver, Room, Behind };

// The bytes waiting for each receiver of one kind of connection. Each
// connection keeps its own level up to date on its own thread; a producer
// reads them all from any thread.
class ReceiverLevels {
 public:
  using Level = std::shared_ptr<std::atomic<std::size_t>>;
  // A level counted among the receivers for as long as anyone holds it.
  Level join();
  // Behind when every receiver has `behind_from` bytes or more waiting.
  Uptake uptake(std::size_t behind_from) const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::weak_ptr<std::atomic<std::size_t>>> levels_;
};

// A receiver of events: the desktop shell, a remote client, a test recorder.
class EmitTarget {
 public:
  virtual ~EmitTarget() = default;
  // `payload_json` is JSON text; targets deliver it as received, never re-encoded.
  virtual void emit(std::string_view name, std::string_view payload_json) = 0;
  // A batching sink's flush: a JSON array of values that were serialised when
  // pushed, so it is valid JSON by construction and a target that checks
  // payloads need not check it again.
  virtual void emit_batch(std::string_view name, std::string_view payload_json) { emit(name, payload_json); }
  // The same batch handed over whole, for a target that keeps it (a large
  // terminal batch then reaches the socket without another copy). The text is
  // shared and never changed; when its last holder lets it go, its memory goes
  // back to the sink that wrote it, for a later batch.
  virtual void take_batch(std::string_view name, BatchText payload_json) { emit_batch(name, *payload_json); }
  // Delivers to one window only; targets without windows ignore it.
  virtual void emit_to(std::string_view /*window_label*/, std::string_view /*name*/,
                       std::string_view /*payload_json*/) {}
  // How this target's receivers of broadcasts keep up.
  virtual Uptake uptake() { return Uptake::NoReceiver; }
};

class EventEmitter : public EmitTarget {
 public:
  // Target 0 is the desktop application when one is given.
  explicit EventEmitter(std::shared_ptr<EmitTarget> desktop = nullptr);

  std::uint64_t add_target(std::shared_ptr<EmitTarget> target);
  void remove_target(std::uint64_t id);

  void emit(std::string_view name, std::string_view payload_json) override;
  void emit_batch(std::string_view name, std::string_view payload_json) override;
  void take_batch(std::string_view name, BatchText payload_json) override;
  void emit_to(std::string_view window_label, std::string_view name,
               std::string_view payload_json) override;
  // Serialises and emits; a payload that cannot be serialised is dropped.
  void emit_json(std::string_view name, const nlohmann::json& payload);
  // Room when any target's receivers have room; behind when some are behind
  // and none has room.
  Uptake uptake() override;

 private:
  // Copies the target list so targets run outside the lock.
  std::vector<std::shared_ptr<EmitTarget>> snapshot();

  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<EmitTarget>>> targets_;
  std::uint64_t next_id_ = 0;
};

class EventSink : public std::enable_shared_from_this<EventSink> {
 public:
  static constexpr std::size_t kFlushBytes = 65536;
  static constexpr std::chrono::nanoseconds kFastDelay{16'000'000};
  static constexpr std::chrono::nanoseconds kSlowDelay{32'000'000};

  static std::shared_ptr<EventSink> create(std::shared_ptr<EmitTarget> emitter, std::string name,
                                           std::chrono::nanoseconds delay);
  static std::shared_ptr<EventSink> create_slow(std::shared_ptr<EmitTarget> emitter, std::string name);

  void push(const nlohmann::json& payload);
  // Pushes text that is already one serialised JSON value (the flush relies on
  // it: its array goes out as valid JSON unchecked).
  void push_serialized(std::string_view text);
  // Pushes the one serialised JSON value that `write` appends to the string it
  // is given: written straight into the pending batch, under the sink's lock,
  // with `size_hint` bytes made room for.
  void push_written(std::size_t size_hint, const std::function<void(std::string&)>& write);
  // Emits everything pending now, on the calling thread.
  void flush();
  void flush_now() { flush(); }

  const std::string& name() const { return name_; }
  std::chrono::nanoseconds delay() const { return delay_; }
  const std::shared_ptr<EmitTarget>& emitter() const { return emitter_; }

 private:
  EventSink(std::shared_ptr<EmitTarget> emitter, std::string name, std::chrono::nanoseconds delay);
  void flush_after_delay();

  std::shared_ptr<EmitTarget> emitter_;
  std::string name_;
  std::chrono::nanoseconds delay_;

  // Opens the batch (its "[") or separates the next value (its ","); returns
  // the batch's size before the value. Under mutex_.
  std::size_t begin_value(std::size_t size_hint);
  // Counts the value just appended and flushes or schedules; takes the lock.
  void after_value(std::unique_lock<std::mutex>& lock, std::size_t value_bytes, bool first_of_batch);
  void arm_timer(std::chrono::nanoseconds after);

  // Batch texts let go by their last holder, often on another thread: the
  // next batch is written into one of them instead of into fresh memory, which
  // the allocator would fault in for the reader and trim again for the writer.
  struct Spares {
    std::mutex mutex;
    std::vector<std::string> texts;
  };
  BatchText shared_batch(std::string text);
  std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();

  std::mutex mutex_;  // batch_, pending_bytes_, batch_started_, timer_waiting_
  // "[" and the pending values joined by ","; empty while nothing is pending.
  // A flush closes it and hands it on whole.
  std::string batch_;
  std::size_t pending_bytes_ = 0;
  // When the pending batch's first value came: its delayed flush is due a
  // delay after it.
  std::chrono::steady_clock::time_point batch_started_{};
  // One timer at most waits for a sink. A burst fills a batch every few
  // hundred microseconds, each flushed by its size: a timer armed for each
  // would wake the runtime's threads twice a batch, beside the burst's own
  // threads, for flushes that then find nothing.
  bool timer_waiting_ = false;
  // Held from taking a batch to emitting it, so batches leave in push order.
  std::mutex emit_mutex_;
};

std::shared_ptr<EventSink> engine_event_sink(std::shared_ptr<EmitTarget> emitter);

// Single events, through an emitter or through the emitter of a sink.
void emit_sessions_changed(EmitTarget& emitter);
void emit_scan_progress(EmitTarget& emitter, const nlohmann::json& progress);
// {"done", "total", "finished"} in that order.
void emit_scan_progress(EmitTarget& emitter, std::uint64_t done, std::uint64_t total, bool finished);
void emit_plugin_install_progress(EmitTarget& emitter, const nlohmann::json& progress);
// {"done", "total", "finished"} in that order.
void emit_plugin_install_progress(EmitTarget& emitter, std::uint64_t done, std::uint64_t total, bool finished);
void emit_sessions_changed(const EventSink& sink);
void emit_scan_progress(const EventSink& sink, const nlohmann::json& progress);
void emit_plugin_install_progress(const EventSink& sink, const nlohmann::json& progress);

}  // namespace event_sink
