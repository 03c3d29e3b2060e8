#include "engine/run/run_event.hpp"

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "engine/run/adapter.hpp"
#include "util/json_member.hpp"
#include "util/time.hpp"

namespace engine::reader {

struct RunEventContext::Held {
  nlohmann::ordered_json data;
};

RunEventContext::RunEventContext(std::optional<std::string> session)
    : session_id(std::move(session)) {}
RunEventContext::~RunEventContext() = default;
RunEventContext::RunEventContext(RunEventContext&&) noexcept = default;
RunEventContext& RunEventContext::operator=(RunEventContext&&) noexcept = default;

bool holds_back_terminal_event(std::string_view run_id, std::string_view engine) {
  if (!run_id.starts_with("pa-")) return false;
  auto* adapter = engine_adapter(engine);
  return adapter && adapter->plugin_read_only_tools().has_value();
}

void RunEventContext::emit_with_gen(event_sink::EventSink& sink, std::string_view run_id,
                                    std::string_view engine, std::string_view kind,
                                    nlohmann::ordered_json data, std::optional<std::uint64_t> gen_ms) {
  if (!finished_ && holds_back_terminal_event(run_id, engine) && (kind == "done" || kind == "error")) {
    // A failed run must not read as a success: a done that follows a held error
    // is dropped, so the error is what finish releases.
    if (kind == "done" && held_kind_ == "error") return;
    held_kind_ = std::string(kind);
    held_data_ = std::make_unique<Held>(Held{std::move(data)});
    return;
  }
  ++seq_;
  std::int64_t now = wall_clock_ms ? wall_clock_ms() : util::now_ms();
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["runId"] = std::string(run_id);
  event["sessionId"] = util::json_or_null<nlohmann::ordered_json>(session_id);
  event["engine"] = std::string(engine);
  event["seq"] = seq_;
  event["kind"] = std::string(kind);
  event["data"] = std::move(data);
  event["ts"] = static_cast<std::uint64_t>(now < 0 ? 0 : now);
  util::set_if_present(event, "genMs", gen_ms);
  std::string text;
  try {
    text = event.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // unserialisable events are dropped, as the sink does
  }
  sink.push_serialized(std::move(text));
}

void RunEventContext::emit(event_sink::EventSink& sink, std::string_view run_id, std::string_view engine,
                           std::string_view kind, nlohmann::ordered_json data) {
  emit_with_gen(sink, run_id, engine, kind, std::move(data), std::nullopt);
}

void emit_run_event(RunEventContext& context, event_sink::EventSink& sink, std::string_view run_id,
                    std::string_view engine, std::string_view kind, nlohmann::ordered_json data,
                    std::optional<std::uint64_t> gen_ms) {
  context.emit_with_gen(sink, run_id, engine, kind, std::move(data), gen_ms);
}

void RunEventContext::start_generation(bool explicit_start) {
  if (generation_start_) return;
  generation_start_ = Clock::now();
  generation_explicit_ = explicit_start;
}

void RunEventContext::stop_generation() {
  if (generation_start_) {
    auto elapsed = Clock::now() - *generation_start_;
    generation_total_ms_ +=
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    generation_start_.reset();
  }
  generation_explicit_ = false;
}

std::optional<std::uint64_t> RunEventContext::take_generation_ms() {
  stop_generation();
  auto total = std::exchange(generation_total_ms_, 0);
  if (total == 0) return std::nullopt;
  return total;
}

void RunEventContext::finish(event_sink::EventSink& sink, std::string_view run_id, std::string_view engine) {
  finished_ = true;
  if (!held_kind_) return;
  auto kind = std::move(*held_kind_);
  held_kind_.reset();
  auto held = std::move(held_data_);
  emit(sink, run_id, engine, kind, held ? std::move(held->data) : nlohmann::ordered_json(nullptr));
}

}  // namespace engine::reader
