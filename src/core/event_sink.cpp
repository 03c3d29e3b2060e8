/*
 * Carries events from producers to the registered targets, singly or gathered into JSON arrays. A
 * pushed value is appended to the sink's pending text; reaching the size limit or the end of the
 * delay closes the array and hands it to the emitter as shared text, whose memory later returns to
 * the sink's spares. The emitter copies its target list under its lock and calls the targets
 * outside it. Receiver levels run the other way, telling producers whether anyone has room.
 */
#include "core/event_sink.hpp"

#include "core/runtime.hpp"

#include <optional>

#include <nlohmann/json.hpp>

namespace event_sink {

namespace {
// A payload that cannot be serialised (text that is not UTF-8) is dropped unreported.
std::optional<std::string> serialize(const nlohmann::json& payload) {
  try {
    return payload.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void emit_serialized(EmitTarget& target, std::string_view name, const nlohmann::json& payload) {
  if (auto text = serialize(payload)) target.emit(name, *text);
}
}  // namespace

EventEmitter::EventEmitter(std::shared_ptr<EmitTarget> desktop) {
  if (desktop) targets_.emplace_back(next_id_, std::move(desktop));
  // Set even without a desktop target, so add_target never hands out 0.
  next_id_ = 1;
}

std::uint64_t EventEmitter::add_target(std::shared_ptr<EmitTarget> target) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  targets_.emplace_back(id, std::move(target));
  return id;
}

// An emit that took its snapshot earlier can still reach the target after this returns. An unknown
// id removes nothing.
void EventEmitter::remove_target(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(targets_, [id](const auto& t) { return t.first == id; });
}

// The copied pointers keep each target alive through its call, and a target may add or remove
// targets from inside that call, which would deadlock if mutex_ were still held.
std::vector<std::shared_ptr<EmitTarget>> EventEmitter::snapshot() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<EmitTarget>> copy;
  copy.reserve(targets_.size());
  for (auto& entry : targets_) copy.push_back(entry.second);
  return copy;
}

void EventEmitter::emit(std::string_view name, std::string_view payload_json) {
  for (auto& t : snapshot()) t->emit(name, payload_json);
}

void EventEmitter::emit_batch(std::string_view name, std::string_view payload_json) {
  for (auto& t : snapshot()) t->emit_batch(name, payload_json);
}

void EventEmitter::take_batch(std::string_view name, BatchText payload_json) {
  auto targets = snapshot();
  // A lone target can take over the shared text itself. With several, each gets a view that this
  // call's own reference keeps valid until the loop ends.
  if (targets.size() == 1) return targets[0]->take_batch(name, std::move(payload_json));
  for (auto& t : targets) t->emit_batch(name, *payload_json);
}

void EventEmitter::emit_to(std::string_view window_label, std::string_view name,
                           std::string_view payload_json) {
  for (auto& t : snapshot()) t->emit_to(window_label, name, payload_json);
}

void EventEmitter::emit_json(std::string_view name, const nlohmann::json& payload) {
  emit_serialized(*this, name, payload);
}

Uptake EventEmitter::uptake() {
  Uptake all = Uptake::NoReceiver;
  for (auto& t : snapshot()) {
    auto u = t->uptake();
    if (u == Uptake::Room) return u;
    // NoReceiver never overwrites Behind: targets answering Behind, then NoReceiver, give Behind.
    if (u == Uptake::Behind) all = u;
  }
  return all;
}

ReceiverLevels::Level ReceiverLevels::join() {
  auto level = std::make_shared<std::atomic<std::size_t>>(0);
  std::lock_guard lock(mutex_);
  // Levels of closed connections are swept out here, so the list doesn't grow with each reconnect;
  // uptake merely skips them.
  std::erase_if(levels_, [](auto& w) { return w.expired(); });
  levels_.push_back(level);
  return level;
}

Uptake ReceiverLevels::uptake(std::size_t behind_from) const {
  std::lock_guard lock(mutex_);
  bool any = false;
  for (auto& w : levels_) {
    auto level = w.lock();
    if (!level) continue;
    // With behind_from at 100, levels of 100 and 99 give Room, since one receiver below the bound
    // is enough. The relaxed load suffices because no other data is read on the strength of the
    // number.
    if (level->load(std::memory_order_relaxed) < behind_from) return Uptake::Room;
    any = true;
  }
  return any ? Uptake::Behind : Uptake::NoReceiver;
}

EventSink::EventSink(std::shared_ptr<EmitTarget> emitter, std::string name,
                     std::chrono::nanoseconds delay)
    : emitter_(std::move(emitter)), name_(std::move(name)), delay_(delay) {}

std::shared_ptr<EventSink> EventSink::create(std::shared_ptr<EmitTarget> emitter, std::string name,
                                             std::chrono::nanoseconds delay) {
  // The constructor is private, which rules out make_shared. A shared_ptr has to own the sink,
  // because arm_timer calls shared_from_this.
  return std::shared_ptr<EventSink>(new EventSink(std::move(emitter), std::move(name), delay));
}

std::shared_ptr<EventSink> EventSink::create_slow(std::shared_ptr<EmitTarget> emitter, std::string name) {
  return create(std::move(emitter), std::move(name), kSlowDelay);
}

void EventSink::push(const nlohmann::json& payload) {
  if (auto text = serialize(payload)) push_serialized(std::move(*text));
}

namespace {
// Spares kept per sink, and the largest kept: enough for the batches a
// terminal burst has on their way to the socket at once, without holding on
// to what an outsized value made.
constexpr std::size_t kSpareTexts = 4;
// Four times 65536, so 262144 bytes.
constexpr std::size_t kSpareCapacity = 4 * EventSink::kFlushBytes;
}  // namespace

BatchText EventSink::shared_batch(std::string text) {
  auto* held = new std::string(std::move(text));
  // The deleter holds the spares, not the sink, so a target may keep a text after the sink is
  // gone.
  return BatchText(held, [spares = spares_](std::string* done) {
    std::unique_ptr<std::string> owned(done);
    // Texts too small to help or too large to keep are freed by the unique_ptr, as are those that
    // find the pool full.
    if (owned->capacity() < kFlushBytes || owned->capacity() > kSpareCapacity) return;
    owned->clear();
    std::lock_guard lock(spares->mutex);
    if (spares->texts.size() < kSpareTexts) spares->texts.push_back(std::move(*owned));
  });
}

// An empty batch becomes "[" and gives 1; a batch of "[{}" becomes "[{}," and gives 4. A result of
// 1 therefore marks the first value, which the push methods rely on. Spares were cleared but kept
// their capacity, so taking one leaves the batch empty.
std::size_t EventSink::begin_value(std::size_t size_hint) {
  std::size_t at = batch_.size();
  if (at == 0) {
    std::lock_guard lock(spares_->mutex);
    if (!spares_->texts.empty()) {
      batch_ = std::move(spares_->texts.back());
      spares_->texts.pop_back();
    }
  }
  // Room for the whole value and the closing bracket, so a large value lands
  // without the batch being moved while it is written.
  batch_.reserve(at + 1 + size_hint + 1);
  batch_.push_back(at == 0 ? '[' : ',');
  return at + 1;
}

void EventSink::after_value(std::unique_lock<std::mutex>& lock, std::size_t value_bytes, bool first_of_batch) {
  // Brackets and commas aren't counted, so the batch text may run somewhat past kFlushBytes.
  pending_bytes_ += value_bytes;
  if (first_of_batch) batch_started_ = std::chrono::steady_clock::now();
  bool flush_now = false;
  bool arm = false;
  if (pending_bytes_ >= kFlushBytes) {
    flush_now = true;
  } else if (!timer_waiting_) {
    // Set while the lock is still held, so two threads pushing at once can't both arm a timer.
    timer_waiting_ = true;
    arm = true;
  }
  // flush takes emit_mutex_ and then mutex_, so calling it with mutex_ held would deadlock.
  lock.unlock();
  if (flush_now) {
    flush();
  } else if (arm) {
    arm_timer(delay_);
  }
}

void EventSink::arm_timer(std::chrono::nanoseconds after) {
  // The strong reference keeps the sink alive until the timer has run, even if its owner lets go
  // with values pending.
  runtime::spawn_after(after, [self = shared_from_this()] { self->flush_after_delay(); });
}

void EventSink::push_serialized(std::string_view text) {
  std::unique_lock lock(mutex_);
  std::size_t start = begin_value(text.size());
  batch_.append(text);
  after_value(lock, text.size(), start == 1);
}

void EventSink::push_written(std::size_t size_hint, const std::function<void(std::string&)>& write) {
  std::unique_lock lock(mutex_);
  std::size_t start = begin_value(size_hint);
  // Runs under mutex_, so the writer must not push to or flush this same sink. The bytes counted
  // afterwards are those really written, not the hint.
  write(batch_);
  after_value(lock, batch_.size() - start, start == 1);
}

// The timer may have been armed for a batch that its size flushed since: the
// batch pending now is flushed only once its own delay has passed.
void EventSink::flush_after_delay() {
  std::chrono::nanoseconds rest{0};
  {
    std::lock_guard lock(mutex_);
    if (batch_.empty()) {
      // Nothing is pending, so the timer ends here and the next push has to arm a new one.
      timer_waiting_ = false;
      return;
    }
    // With a 16 ms delay, a timer armed at 0 ms may find a batch begun at 10 ms. At 16 ms the rest
    // is 10 ms, so the same timer is armed again and timer_waiting_ stays true.
    rest = batch_started_ + delay_ - std::chrono::steady_clock::now();
    if (rest <= std::chrono::nanoseconds(0)) timer_waiting_ = false;
  }
  if (rest > std::chrono::nanoseconds(0)) return arm_timer(rest);
  flush();
}

void EventSink::flush() {
  // Taken before mutex_ and held through the hand-over, so a second flush can't overtake this one.
  // Pushes need only mutex_, so they go on while the target works.
  std::lock_guard emit_lock(emit_mutex_);
  std::string out;
  {
    std::lock_guard lock(mutex_);
    if (batch_.empty()) return;
    pending_bytes_ = 0;
    out.swap(batch_);
  }
  // begin_value reserved the byte for this bracket.
  out.push_back(']');
  emitter_->take_batch(name_, shared_batch(std::move(out)));
}

std::shared_ptr<EventSink> engine_event_sink(std::shared_ptr<EmitTarget> emitter) {
  return EventSink::create(std::move(emitter), "engine://event", EventSink::kFastDelay);
}

void emit_sessions_changed(EmitTarget& emitter) { emitter.emit("sessions://changed", "null"); }

void emit_scan_progress(EmitTarget& emitter, const nlohmann::json& progress) {
  emit_serialized(emitter, "scan://progress", progress);
}

namespace {
std::string progress_payload(std::uint64_t done, std::uint64_t total, bool finished) {
  // Doubled braces are fmt's escape for single ones: 3, 10 and false give
  // {"done":3,"total":10,"finished":false}.
  return fmt::format(R"({{"done":{},"total":{},"finished":{}}})", done, total, finished);
}
}  // namespace

void emit_scan_progress(EmitTarget& emitter, std::uint64_t done, std::uint64_t total, bool finished) {
  emitter.emit("scan://progress", progress_payload(done, total, finished));
}

void emit_plugin_install_progress(EmitTarget& emitter, std::uint64_t done, std::uint64_t total, bool finished) {
  emitter.emit("plugin://install-progress", progress_payload(done, total, finished));
}

void emit_plugin_install_progress(EmitTarget& emitter, const nlohmann::json& progress) {
  emit_serialized(emitter, "plugin://install-progress", progress);
}

// These overloads go straight to the sink's emitter, so such an event can arrive before values
// still pending in the sink.
void emit_sessions_changed(const EventSink& sink) { emit_sessions_changed(*sink.emitter()); }
void emit_scan_progress(const EventSink& sink, const nlohmann::json& progress) {
  emit_scan_progress(*sink.emitter(), progress);
}
void emit_plugin_install_progress(const EventSink& sink, const nlohmann::json& progress) {
  emit_plugin_install_progress(*sink.emitter(), progress);
}

}  // namespace event_sink
