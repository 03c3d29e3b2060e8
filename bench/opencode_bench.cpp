// The OpenCode event stream: deltas through the stream cutter, the event
// mapping and the normaliser; and one large event cut into small reads, which
// shows at once if the cutter ever rescans what it has already searched.
#include <benchmark/benchmark.h>

#include <string>

#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "engine/agents/opencode/session.hpp"
#include "engine/run/reader.hpp"

namespace {

using engine::opencode_session::Json;

// Stands in for the front end at the far end of the sink: a payload costs one addition here, so
// the timings are those of the stages before it.
class CountingSink : public event_sink::EmitTarget {
 public:
  void emit(std::string_view, std::string_view payload) override { bytes += payload.size(); }
  std::size_t bytes = 0;
};

// Returns count + 1 events: one that announces text part p1, then `count` deltas that refer to it.
// The blank line after each is what ends an event in the stream.
std::string delta_stream(int count) {
  std::string out =
      "data: " +
      std::string(R"({"type":"message.part.updated","properties":{"sessionID":"ses_1","part":{"type":"text","messageID":"m1","id":"p1"}}})") +
      "\n\n";
  for (int i = 0; i < count; ++i)
    out += R"(data: {"type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"m1","partID":"p1","field":"text","delta":"some streamed words "}})"
           "\n\n";
  return out;
}

void BM_OpencodeDeltas(benchmark::State& state) {
  constexpr int kDeltas = 50'000;
  constexpr std::size_t kChunk = 4096;
  const auto stream = delta_stream(kDeltas);
  auto target = std::make_shared<CountingSink>();
  auto app = app::make_app_state(nullptr, target);
  // Outlives the loop body, but its emit callback captures that body's run and ctx by reference,
  // so it is assigned afresh in every pass.
  engine::opencode_session::EventSinks sinks;
  for (auto _ : state) {
    engine::reader::RunReaderContext run;
    run.engine = "opencode";
    run.run_id = "bench";
    run.sink = app->engine_sink;
    engine::reader::RunEventContext ctx;
    sinks.emit = [&](engine::EngineRecord r) { engine::reader::normalize_engine_record(run, ctx, std::move(r)); };
    engine::opencode_session::OpencodeTurnState turn;
    engine::opencode_session::SseParser parser;
    std::size_t events = 0;
    // Reads of 4,096 bytes fall anywhere in an event, so the parser has to carry an unfinished
    // tail into the next feed. substr shortens the last read to what is left.
    for (std::size_t off = 0; off < stream.size(); off += kChunk)
      for (auto& event : parser.feed(std::string_view(stream).substr(off, kChunk))) {
        if (!engine::opencode_session::of_session(event, "ses_1")) continue;
        engine::opencode_session::handle_event(turn, event, sinks, "http://127.0.0.1:1", "/w", "once");
        ++events;
      }
    // Inside the timed loop, so records still waiting in the sink are paid for by the pass that
    // made them.
    app->engine_sink->flush();
    // 50,000 deltas and the opening event make 50,001.
    if (events != kDeltas + 1) state.SkipWithError("events lost");
  }
  // kIsRate divides by the elapsed time. Only the deltas are counted, not the opening event.
  state.counters["events_per_s"] =
      benchmark::Counter(double(kDeltas) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpencodeDeltas)->Unit(benchmark::kMillisecond);

void BM_OpencodeLargeEvent(benchmark::State& state) {
  // The argument is in MiB: 2 gives a delta of 2,097,152 characters, which takes a little over
  // 2,048 reads of 1 KiB.
  const std::size_t size = std::size_t(state.range(0)) << 20;
  std::string event = R"(data: {"type":"message.part.delta","properties":{"sessionID":"ses_1","delta":")";
  event.append(size, 'x');
  event += "\"}}\n\n";
  constexpr std::size_t kChunk = 1024;
  for (auto _ : state) {
    engine::opencode_session::SseParser parser;
    std::size_t got = 0;
    for (std::size_t off = 0; off < event.size(); off += kChunk)
      got += parser.feed(std::string_view(event).substr(off, kChunk)).size();
    // The blank line arrives only with the last read, so all earlier feeds must return nothing and
    // the last exactly one event.
    if (got != 1) state.SkipWithError("the event was not cut out");
  }
  state.SetBytesProcessed(std::int64_t(event.size()) * state.iterations());
  state.SetComplexityN(state.range(0));
}
// From 2 to 8 MiB a linear cutter takes about 4 times as long, while one that rescans its buffer
// at each read nears 16 times.
BENCHMARK(BM_OpencodeLargeEvent)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
