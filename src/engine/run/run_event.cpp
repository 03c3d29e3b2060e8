#include "engine/run/run_event.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "engine/run/adapter.hpp"
#include "util/time.hpp"

namespace engine::reader {

namespace {
constexpr std::size_t kKeptEventBytes = 64 * 1024;
}  // namespace

struct RunEventContext::Held {
  nlohmann::ordered_json data;
};

// An event's text, written as dumping the event object would write it, into
// a buffer and through a serializer kept for the run: a line of agent output
// then costs no object of seven members, no key texts and no fresh buffer.
struct RunEventContext::Writer {
  std::string text;
  nlohmann::detail::serializer<nlohmann::ordered_json> dumper{nlohmann::detail::output_adapter<char>(text), ' '};

  void value(const nlohmann::ordered_json& v) { dumper.dump(v, false, false, 0); }
  // Printable ASCII without quote or backslash is written as it stands, as the
  // serializer would; anything else goes through it.
  void string(std::string_view s) {
    for (char c : s)
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return value(nlohmann::ordered_json(std::string(s)));
    text.push_back('"');
    text.append(s);
    text.push_back('"');
  }
  void number(std::uint64_t n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text.append(digits, end);
  }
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
  if (!writer_) writer_ = std::make_unique<Writer>();
  auto& w = *writer_;
  w.text.clear();
  try {
    w.text.append(R"({"runId":)");
    w.string(run_id);
    w.text.append(R"(,"sessionId":)");
    if (session_id) w.string(*session_id);
    else w.text.append("null");
    w.text.append(R"(,"engine":)");
    w.string(engine);
    w.text.append(R"(,"seq":)");
    w.number(seq_);
    w.text.append(R"(,"kind":)");
    w.string(kind);
    w.text.append(R"(,"data":)");
    w.value(data);
    w.text.append(R"(,"ts":)");
    w.number(static_cast<std::uint64_t>(now < 0 ? 0 : now));
    if (gen_ms) {
      w.text.append(R"(,"genMs":)");
      w.number(*gen_ms);
    }
    w.text.push_back('}');
  } catch (const nlohmann::json::exception&) {
    return;  // unserialisable events are dropped, as the sink does
  }
  sink.push_serialized(w.text);
  // A large event's buffer goes with it, not kept for the run's small ones.
  if (w.text.capacity() > kKeptEventBytes) w.text = std::string();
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
