// Figures for the foundation: atomic state-file writes and event batching.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "settings/atomic_write.hpp"
#include "common.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// About 6 KB of pretty JSON, shaped like a settings file.
nlohmann::ordered_json six_kb_document() {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // The size is measured on the indented form, so the loop stops at the first entry that brings it
  // to 6,144 bytes or more.
  for (int i = 0; doc.dump(2).size() < 6 * 1024; ++i)
    doc["key" + std::to_string(i)] = {{"enabled", i % 2 == 0}, {"path", "/home/user/projects/p" + std::to_string(i)},
                                      {"models", {"model-a", "model-b"}}};
  return doc;
}

void BM_WriteJsonAtomic6KB(benchmark::State& state) {
  // Under the working directory, so the disk being timed is the one the benchmark is started on.
  // The process id keeps two runs at once apart.
  auto dir = fs::current_path() / ("bench-scratch-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto doc = six_kb_document();
  for (auto _ : state) {
    // From the second iteration on settings.json already exists, so nearly all of the figure is
    // the cost of replacing a file.
    auto r = settings::write_json_atomic(dir / "settings.json", doc);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(doc.dump(2).size()));
  // With an error code, a failed cleanup does not throw out of the benchmark.
  std::error_code ec;
  fs::remove_all(dir, ec);
}
// Wall time, because waiting for the disk would not show up as processor time.
BENCHMARK(BM_WriteJsonAtomic6KB)->Unit(benchmark::kMicrosecond)->UseRealTime();

using bench_common::CountingTarget;
// A run event of typical size pushed into the engine sink; reports the median
// latency of one push and how many batched emits the stream produced per second.
void BM_EventPush(benchmark::State& state) {
  auto target = std::make_shared<CountingTarget>();
  auto sink = event_sink::engine_event_sink(target);
  nlohmann::json payload = {{"runId", "0b5e2c1a-7f1d-4d7e-9a4b-1c2d3e4f5a6b"},
                            {"seq", 0},
                            {"kind", "text_delta"},
                            {"data", {{"text", std::string(static_cast<std::size_t>(state.range(0)), 'w')}}}};
  std::vector<std::int64_t> samples;
  // Room for 1,048,576 samples up front, so the vector never reallocates during the run.
  samples.reserve(1 << 20);
  auto start = Clock::now();
  for (auto _ : state) {
    payload["seq"] = samples.size();
    // Read after seq is set, so changing the payload is not part of the sample.
    auto t0 = Clock::now();
    sink->push(payload);
    auto t1 = Clock::now();
    // Pushes past the reserved room still run but leave no sample; the median then covers the
    // first 1,048,576.
    if (samples.size() < samples.capacity()) samples.push_back((t1 - t0).count());
  }
  // Comes before the clock is read, so the time the flush takes counts in emits_per_s.
  sink->flush_now();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Only the middle element has to be in place, so a full sort is not needed. With an even count
  // it is the upper of the two: index 2 of 4.
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  state.counters["median_push_ns"] = samples.empty() ? 0.0 : double(samples[samples.size() / 2]);
  state.counters["emits_per_s"] = double(target->batches.load()) / seconds;
  // The floor of 1 avoids dividing by zero when no batch was counted.
  state.counters["pushes_per_emit"] = double(state.iterations()) / double(std::max<std::uint64_t>(1, target->batches));
}
// The argument is the length of the delta's text in bytes.
BENCHMARK(BM_EventPush)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace
