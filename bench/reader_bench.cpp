// The output reader under a streaming agent: 100,000 delta lines, and one
// line of 16 MiB, from the scripted agent through the normaliser to the sink.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "core/event_sink.hpp"
#include "engine/agents/agy/adapter.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/spawn.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counts events and notes when the first and the last batch arrived.
class TimedSeqCounter : public event_sink::EmitTarget {
 public:
  void emit(std::string_view, std::string_view payload) override {
    auto now = Clock::now();
    // Every event of the batch carries one "seq" key (texts are escaped, so
    // the quoted key cannot occur inside a value).
    std::size_t events = 0;
    // The search resumes 6 characters on, the length of the quoted key with its colon, so
    // `{"seq":1},{"seq":2}` counts as two events and no match is found twice.
    for (auto at = payload.find("\"seq\":"); at != std::string_view::npos; at = payload.find("\"seq\":", at + 6))
      ++events;
    std::lock_guard lock(mutex);
    // The start time is taken while nothing has been counted yet, so a batch without a "seq" key
    // doesn't fix it; the next batch sets it again.
    if (total == 0) first = now;
    last = now;
    total += events;
  }
  std::mutex mutex;
  std::size_t total = 0;
  Clock::time_point first, last;
};

using bench_common::peak_rss_kib;
// A temporary directory with a link named agy to the scripted peer, and beside it the peer's
// script as agy.convo. The directory also serves as the turn's workspace and lives as long as this
// object, so one Agent can run many turns.
struct Agent {
  fs::path dir;
  fs::path program;
  explicit Agent(const std::string& convo) {
    dir = fs::temp_directory_path() / ("orvane-reader-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    program = dir / "agy";
    // Creating a symlink fails when the name is taken, so one left by an earlier process with the
    // same pid goes first.
    fs::remove(program);
    fs::create_symlink(ORVANE_BENCH_AGENT_PEER, program);
    std::ofstream(program.string() + ".convo") << convo;
  }
  ~Agent() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Runs one turn and waits for its reader to finish.
  std::shared_ptr<TimedSeqCounter> run() {
    auto counter = std::make_shared<TimedSeqCounter>();
    auto sink = event_sink::engine_event_sink(counter);
    auto reg = std::make_shared<engine::Registries>();
    auto slot = std::make_shared<engine::TaskSlot>();
    engine::LaunchRequest request;
    request.prompt = "go";
    request.workspace = dir;
    engine::PerTurnLaunch l;
    l.engine = "agy";
    l.run_id = "bench";
    l.workspace_path = dir.string();
    l.program = program.string();
    l.command = engine::agy_turn_command(request, program.string());
    l.adapter = engine::new_agy_adapter();
    l.sink = sink;
    l.registry = reg;
    l.task_slot = slot;
    if (!engine::start_per_turn_process(std::move(l))) return counter;
    while (!(slot->get() && slot->get()->finished())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return counter;
  }
};

void BM_ReaderHundredThousandDeltas(benchmark::State& state) {
  nlohmann::json line = {{"type", "step_update"}, {"text_delta", "01234567890123456789"}};
  // The script has one JSON object per line: the delta line, repeated 100,000 times, then a single
  // result line. That makes the 100,001 lines the rate below divides by.
  Agent agent(nlohmann::json{{"out", line.dump()}, {"repeat", 100000}}.dump() + "\n" +
              nlohmann::json{{"out", R"({"type":"result","status":"success"})"}}.dump() + "\n");
  double lines_per_s = 0, emits_per_s = 0;
  for (auto _ : state) {
    auto c = agent.run();
    // Measured from first to last batch, so the start of the agent process is left out of the
    // rates, though the benchmark's own time includes it.
    double seconds = std::chrono::duration<double>(c->last - c->first).count();
    // A turn that arrives in a single batch has first equal to last; the floor avoids a division
    // by zero.
    if (seconds <= 0) seconds = 1e-9;
    lines_per_s = 100001 / seconds;
    emits_per_s = static_cast<double>(c->total) / seconds;
  }
  // The rates are overwritten on each pass, so the counters show the last turn.
  state.counters["lines_per_s"] = lines_per_s;
  state.counters["emits_per_s"] = emits_per_s;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}
// The benchmark thread mostly sleeps while the turn runs elsewhere, so wall time is the figure
// that means something, not this thread's CPU time.
BENCHMARK(BM_ReaderHundredThousandDeltas)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ReaderOneSixteenMiBLine(benchmark::State& state) {
  Agent agent(nlohmann::json{{"bytes", 16 * 1024 * 1024}}.dump() + "\n" +
              nlohmann::json{{"out", R"({"type":"result","status":"success"})"}}.dump() + "\n");
  for (auto _ : state) benchmark::DoNotOptimize(agent.run());
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_ReaderOneSixteenMiBLine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
