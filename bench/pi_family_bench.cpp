// The pi-family reader: one 16 MiB line reassembled from 256 shuffled chunks
// (time, and the memory the buffers hold against the payload), and delta
// lines through the adapter's parser and the normaliser.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "engine/adapters.hpp"
#include "engine/run/adapter.hpp"
#include "engine/run/reader.hpp"
#include "engine/run/record.hpp"
#include "util/base64.hpp"

namespace {

// Drops what the sink delivers, so the delta benchmark pays for parsing, normalising and batching
// but not for a receiver.
class Discard : public event_sink::EmitTarget {
 public:
  void emit(std::string_view, std::string_view) override {}
};

void BM_PiChunkReassembly(benchmark::State& state) {
  constexpr std::size_t kPayload = 16u << 20;
  constexpr std::size_t kChunks = 256;
  std::string line = R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":")";
  // Leaves 4 bytes for an ending that takes 3, so the line is 16,777,215 bytes, one less than 16
  // MiB.
  line.append(kPayload - line.size() - 4, 'x');
  line += "\"}}";
  // Pieces of a multiple of three bytes, so each is canonical Base64 on its own.
  const std::size_t piece = (line.size() / kChunks + 2) / 3 * 3;
  std::vector<std::string> chunks;
  for (std::size_t i = 0, at = 0; at < line.size(); ++i, at += piece)
    chunks.push_back(nlohmann::json{{"type", "rpc_chunk"}, {"chunkId", "big"}, {"index", i},
                                    {"count", (line.size() + piece - 1) / piece},
                                    {"data", util::base64_encode(line.substr(at, piece))}}
                         .dump());
  // A fixed seed, so the chunks arrive in the same mixed order in every run.
  std::mt19937 rng(7);
  std::shuffle(chunks.begin(), chunks.end(), rng);
  double held = 0;
  for (auto _ : state) {
    engine::install_engines();
    // A new adapter for each pass, so no chunks of "big" are left over from the pass before.
    auto adapter = engine::new_engine_adapter("omp");
    std::vector<engine::EngineRecord> out;
    // Read after the adapter exists, so its own set-up is not counted as buffered data.
    const auto before = mallinfo2().uordblks;
    // Stops one short of the end. The heap is read while the line is still incomplete, and only
    // the last chunk, fed afterwards, can finish it.
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) adapter->parse_output_line(chunks[i], out);
    held = double(mallinfo2().uordblks - before);
    adapter->parse_output_line(chunks.back(), out);
    // `out` collects over all chunks, so a line delivered twice fails here just as a missing one
    // does.
    if (out.size() != 1) state.SkipWithError("the line was not reassembled");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(line.size()) * state.iterations());
  // 1.0 means as much memory as the line itself. Chunks kept as Base64 text would need about 1.33,
  // since three bytes become four characters.
  state.counters["held_over_payload"] = held / double(line.size());
}
BENCHMARK(BM_PiChunkReassembly)->Unit(benchmark::kMillisecond);

void BM_PiDeltaLines(benchmark::State& state) {
  constexpr int kLines = 100'000;
  const std::string line =
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"some streamed words "}})";
  auto app = app::make_app_state(nullptr, std::make_shared<Discard>());
  for (auto _ : state) {
    engine::install_engines();
    auto adapter = engine::new_engine_adapter("pi");
    engine::reader::RunReaderContext run;
    run.engine = "pi";
    run.run_id = "bench";
    run.sink = app->engine_sink;
    // Made once per pass and shared by its 100,000 lines, so they are normalised as one continuous
    // run.
    engine::reader::RunEventContext ctx;
    std::vector<engine::EngineRecord> out;
    for (int i = 0; i < kLines; ++i) {
      // Drops the records moved from on the previous line but keeps the vector's capacity, so it
      // does not allocate again for every line.
      out.clear();
      adapter->parse_output_line(line, out);
      for (auto& r : out) engine::reader::normalize_engine_record(run, ctx, std::move(r));
    }
    // Timed with the pass, so no batched records are left for the next one.
    app->engine_sink->flush();
  }
  state.counters["lines_per_s"] = benchmark::Counter(double(kLines) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PiDeltaLines)->Unit(benchmark::kMillisecond);

}  // namespace
