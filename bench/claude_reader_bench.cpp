// The Claude Code stream reader: text-delta lines per second, and the
// accumulation of one tool block's streamed input, which must stay linear.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "engine/adapters.hpp"
#include "engine/run/adapter.hpp"
#include "engine/run/reader.hpp"
#include "engine/run/record.hpp"

namespace {

const std::string kDeltaLine =
    R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"some streamed words "}}})";

void BM_ClaudeTextDeltaLines(benchmark::State& state) {
  engine::install_engines();
  auto adapter = engine::new_engine_adapter("claude");
  std::vector<engine::EngineRecord> out;
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) {
      // Clearing keeps the vector's storage for the next line and stops it from growing to 100,000
      // records.
      out.clear();
      adapter->parse_output_line(kDeltaLine, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // kIsRate divides the total by the measured time: 10 iterations count as 1,000,000 lines over
  // their combined time.
  state.counters["lines_per_s"] = benchmark::Counter(100000.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClaudeTextDeltaLines)->Unit(benchmark::kMillisecond);

// Keeps the batches the sink delivers, as the bridge would receive them.
class RecordingTarget : public event_sink::EmitTarget {
 public:
  void emit(std::string_view, std::string_view payload) override {
    ++batches;
    bytes += payload.size();
  }
  std::size_t batches = 0, bytes = 0;
};

// The same lines on through the normaliser into a batching sink: what a turn
// costs from the agent's line to the run event.
void BM_ClaudeTextDeltaLinesToEvents(benchmark::State& state) {
  auto target = std::make_shared<RecordingTarget>();
  auto sink = event_sink::EventSink::create(target, "engine://event", event_sink::EventSink::kFastDelay);
  engine::reader::RunReaderContext run;
  run.engine = "claude";
  run.run_id = "bench-run";
  run.sink = sink;
  engine::install_engines();
  run.adapter = engine::new_engine_adapter("claude");
  std::vector<engine::EngineRecord> out;
  for (auto _ : state) {
    // Made anew for each iteration, while the adapter and the sink carry over.
    engine::reader::RunEventContext ctx;
    for (int i = 0; i < 100000; ++i) {
      out.clear();
      run.adapter->parse_output_line(kDeltaLine, out);
      // The records can be moved from here because `out` is cleared before the next line.
      for (auto& r : out) engine::reader::normalize_engine_record(run, ctx, std::move(r));
    }
    // Flushed inside the iteration, so this delivery counts towards the measured time.
    sink->flush_now();
  }
  state.counters["lines_per_s"] = benchmark::Counter(100000.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  // Totals over the whole run, not per iteration, so they grow with the iteration count the
  // library picks.
  state.counters["batches"] = static_cast<double>(target->batches);
  state.counters["MB_out"] = static_cast<double>(target->bytes) / 1e6;
}
BENCHMARK(BM_ClaudeTextDeltaLinesToEvents)->Unit(benchmark::kMillisecond);

// One block fed `pieces` input_json_delta lines, then stopped.
void BM_ClaudeInputJsonPieces(benchmark::State& state) {
  const auto pieces = state.range(0);
  const std::string start =
      R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"Write"}}})";
  // The pieces join up to one JSON object: this one opens the content string, each middle piece
  // adds ten characters, and `close` ends string and object. With 1000 pieces the string is 10,000
  // characters long.
  const std::string open =
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"content\":\""}}})";
  const std::string piece =
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"abcdefghij"}}})";
  const std::string close =
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"}"}}})";
  const std::string stop = R"({"type":"stream_event","event":{"type":"content_block_stop","index":1}})";
  std::vector<engine::EngineRecord> out;
  for (auto _ : state) {
    // Each iteration takes a new adapter, so no block is left over from the one before. Its making
    // is timed along with the lines.
    engine::install_engines();
    auto adapter = engine::new_engine_adapter("claude");
    out.clear();
    adapter->parse_output_line(start, out);
    adapter->parse_output_line(open, out);
    for (int64_t i = 0; i < pieces; ++i) adapter->parse_output_line(piece, out);
    adapter->parse_output_line(close, out);
    adapter->parse_output_line(stop, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetComplexityN(pieces);
}
// Two sizes a factor of ten apart let the library fit the times to N. With linear accumulation,
// 10,000 pieces take about ten times as long as 1000.
BENCHMARK(BM_ClaudeInputJsonPieces)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
