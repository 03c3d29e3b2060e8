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
  next_id_ = 1;
}

std::uint64_t EventEmitter::add_target(std::shared_ptr<EmitTarget> target) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  targets_.emplace_back(id, std::move(target));
  return id;
}

void EventEmitter::remove_target(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(targets_, [id](const auto& t) { return t.first == id; });
}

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

void EventEmitter::emit_to(std::string_view window_label, std::string_view name,
                           std::string_view payload_json) {
  for (auto& t : snapshot()) t->emit_to(window_label, name, payload_json);
}

void EventEmitter::emit_json(std::string_view name, const nlohmann::json& payload) {
  emit_serialized(*this, name, payload);
}

EventSink::EventSink(std::shared_ptr<EmitTarget> emitter, std::string name,
                     std::chrono::nanoseconds delay)
    : emitter_(std::move(emitter)), name_(std::move(name)), delay_(delay) {}

std::shared_ptr<EventSink> EventSink::create(std::shared_ptr<EmitTarget> emitter, std::string name,
                                             std::chrono::nanoseconds delay) {
  return std::shared_ptr<EventSink>(new EventSink(std::move(emitter), std::move(name), delay));
}

std::shared_ptr<EventSink> EventSink::create_slow(std::shared_ptr<EmitTarget> emitter, std::string name) {
  return create(std::move(emitter), std::move(name), kSlowDelay);
}

void EventSink::push(const nlohmann::json& payload) {
  if (auto text = serialize(payload)) push_serialized(std::move(*text));
}

void EventSink::push_serialized(std::string text) {
  bool flush_now = false;
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    pending_bytes_ += text.size();
    pending_.push_back(std::move(text));
    if (pending_bytes_ >= kFlushBytes) {
      flush_now = true;
    } else if (!flush_scheduled_) {
      flush_scheduled_ = true;
      schedule = true;
    }
  }
  if (flush_now) {
    flush();
  } else if (schedule) {
    runtime::spawn_after(delay_, [self = shared_from_this()] { self->flush_after_delay(); });
  }
}

void EventSink::flush_after_delay() { flush(); }

void EventSink::flush() {
  std::lock_guard emit_lock(emit_mutex_);
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mutex_);
    flush_scheduled_ = false;
    if (pending_.empty()) return;
    pending_bytes_ = 0;
    batch.swap(pending_);
  }
  std::size_t total = 2 + (batch.size() - 1);
  for (auto& s : batch) total += s.size();
  std::string out;
  out.reserve(total);
  out.push_back('[');
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) out.push_back(',');
    out += batch[i];
  }
  out.push_back(']');
  emitter_->emit_batch(name_, out);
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

void emit_sessions_changed(const EventSink& sink) { emit_sessions_changed(*sink.emitter()); }
void emit_scan_progress(const EventSink& sink, const nlohmann::json& progress) {
  emit_scan_progress(*sink.emitter(), progress);
}
void emit_plugin_install_progress(const EventSink& sink, const nlohmann::json& progress) {
  emit_plugin_install_progress(*sink.emitter(), progress);
}

}  // namespace event_sink
