// The Codex app-server call loop under a streaming app-server: 100,000 delta
// notifications through the loop and the handler into a counting sink, one
// line of 16 MiB, and the time from the cancellation flag to the answer of the
// `turn/interrupt` it writes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "engine/agents/codex/adapter.hpp"
#include "engine/agents/codex/app_channel.hpp"
#include "engine/agents/codex/app_handler.hpp"
#include "engine/agents/codex/app_session.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/reader.hpp"
#include "engine/run/run_event.hpp"
#include "engine/run/spawn.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::codex_app;

// Counts the `"seq":` keys inside each payload instead of the payloads themselves, so a batch
// holding three of them adds 3.
class SeqCounter : public event_sink::EmitTarget {
 public:
  void emit(std::string_view, std::string_view payload) override {
    std::size_t n = 0;
    // The key is six characters long, so the search resumes just behind it. Starting again at the
    // same place would find the same key forever.
    for (auto at = payload.find("\"seq\":"); at != std::string_view::npos; at = payload.find("\"seq\":", at + 6)) ++n;
    total += n;
  }
  // Atomic, so that a delivery on another thread can add to it while the benchmark reads it.
  std::atomic<std::size_t> total{0};
};

// The scripted peer installed as `codex` in `dir`, playing `convo`.
fs::path install_fake(const fs::path& dir, const std::vector<std::string>& convo) {
  fs::create_directories(dir);
  auto program = dir / "codex";
  // An old link has to go first, because create_symlink fails when the name is taken.
  fs::remove(program);
  fs::create_symlink(ORVANE_BENCH_AGENT_PEER, program);
  // The script lies beside the link as `codex.convo`, one JSON step per line. Truncating drops the
  // script of an earlier run in the same folder.
  std::ofstream f(program.string() + ".convo", std::ios::trunc);
  for (auto& s : convo) f << s << "\n";
  return program;
}

// The scripted peer as `codex app-server`, playing `convo`.
struct Server {
  // The process id keeps two bench processes apart. Servers within one process share the name, so
  // one must be gone before the next is made, as the loops below do by building it inside the
  // iteration.
  fs::path dir = fs::temp_directory_path() / ("orvane-codex-bench-" + std::to_string(::getpid()));
  platform::process::Child child;
  std::unique_ptr<CodexRpcChannel> channel;
  explicit Server(const std::vector<std::string>& convo) {
    auto program = install_fake(dir, convo);
    platform::process::SpawnOptions o;
    o.program = program.string();
    o.args = {"app-server"};
    o.stdin_mode = platform::process::Stdio::Pipe;
    o.stdout_mode = platform::process::Stdio::Pipe;
    child = std::move(*platform::process::spawn(o));
    channel = std::make_unique<CodexRpcChannel>(engine::reader::hand_off_stdin(child, std::nullopt, true),
                                                child.release_stdout());
  }
  // The order matters: stdin is closed through the channel while that still exists, the child then
  // gets up to ten seconds to exit, and its folder goes last. The error code keeps a failed
  // removal from throwing out of the destructor.
  ~Server() {
    channel->stdin_slot->close();
    channel.reset();
    (void)child.wait_for(std::chrono::seconds(10));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Each wait gets a deadline 60 seconds from now and a cancel flag of its own. A caller that
  // wants to raise the flag must copy the pointer before it moves the wait away.
  CallWait wait(std::function<IncomingOutcome(const Json&)> handler, std::optional<std::string> id = {}) {
    CallWait w;
    w.label = "turn";
    w.deadline = Clock::now() + std::chrono::seconds(60);
    w.awaited_id = std::move(id);
    w.cancel = std::make_shared<std::atomic<bool>>(false);
    w.handler = std::move(handler);
    return w;
  }
};

// The seconds are summed by hand around the wait and the flush, so the rate leaves out the peer's
// start and shutdown, which the library's own time column includes.
void BM_CodexDeltaLines(benchmark::State& state) {
  constexpr long kLines = 100'000;
  const std::string delta = R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"t","turnId":"u","itemId":"m1","delta":"twenty bytes of text"}})";
  double seconds = 0;
  for (auto _ : state) {
    // The delta is one script step with a repeat count, so the script stays three lines long.
    Server server({nlohmann::json{{"out", delta}, {"repeat", kLines}}.dump(),
                   R"({"rpc_notify":"turn/completed","params":{"turn":{"status":"completed"}}})", R"({"stdin_lines":"rest"})"});
    auto counter = std::make_shared<SeqCounter>();
    engine::reader::RunReaderContext run;
    run.engine = "codex";
    run.run_id = "bench";
    run.sink = event_sink::engine_event_sink(counter);
    engine::reader::RunEventContext ctx;
    CodexTurnState turn;
    auto t0 = Clock::now();
    auto result = await_response(*server.channel,
                                 server.wait([&](const Json& m) { return handle_server_request(run, ctx, turn, m); }));
    // Whatever the sink still holds must come out before the clock stops and the count is
    // compared.
    run.sink->flush();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    // Both conditions are needed: a turn that ends properly after 99,999 events still fails.
    if (result.kind != WaitResult::Kind::TurnEnded || counter->total != std::size_t(kLines))
      state.SkipWithError("the turn did not deliver every delta");
  }
  // A plain counter, since the division by time is already done here: 3 iterations give 300,000
  // lines over their summed seconds.
  state.counters["lines_per_s"] = benchmark::Counter(double(kLines) * state.iterations() / seconds);
}
BENCHMARK(BM_CodexDeltaLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The server lives inside the iteration, so the time covers the peer's start and shutdown as well
// as the long line.
void BM_CodexSixteenMiBLine(benchmark::State& state) {
  for (auto _ : state) {
    // The line of 16777216 bytes stands between the request and its answer, so the wait has to get
    // past it to reach the answer.
    Server server({R"({"rpc_expect":"initialize"})", R"({"bytes":16777216})", R"({"rpc_result":{}})", R"({"stdin_lines":"rest"})"});
    auto id = send_request(*server.channel, "initialize", Json::object());
    // There is no handler here, but an awaited id, so the expected end is Answer and not
    // TurnEnded.
    auto result = await_response(*server.channel, server.wait({}, *id));
    if (result.kind != WaitResult::Kind::Answer) state.SkipWithError(result.error.c_str());
  }
}
BENCHMARK(BM_CodexSixteenMiBLine)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// From the raised flag to the app-server's turn/completed after it read the
// turn/interrupt: the wait's slice, the write and one round trip.
void BM_CodexInterrupt(benchmark::State& state) {
  for (auto _ : state) {
    Server server({R"({"rpc_expect":"turn/interrupt"})", R"({"rpc_notify":"turn/completed","params":{}})",
                   R"({"stdin_lines":"rest"})"});
    // The script puts turn/completed behind the step that expects turn/interrupt, so this handler
    // ends the turn only once the interrupt has got through. Other messages leave the wait
    // running.
    auto w = server.wait([](const Json& m) {
      return m.value("method", "") == "turn/completed" ? IncomingOutcome::turn_ended() : IncomingOutcome::continue_();
    });
    w.interrupt = InterruptTarget{"t", "u"};
    // Taken before the wait is moved into the call, so the thread below still reaches the same
    // flag.
    auto cancel = w.cancel;
    Clock::time_point raised;
    std::thread raise([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the wait is inside a read slice
      raised = Clock::now();
      cancel->store(true);
    });
    auto result = await_response(*server.channel, std::move(w));
    // The end is taken before the join, so waiting for the thread is not counted. `raised` is read
    // only after the join, which makes the other thread's write visible here.
    auto ended = Clock::now();
    raise.join();
    state.SetIterationTime(std::chrono::duration<double>(ended - raised).count());
    if (result.kind != WaitResult::Kind::TurnEnded) state.SkipWithError("no turn end after the interrupt");
  }
}
BENCHMARK(BM_CodexInterrupt)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace

namespace {

// The time of the first event of a kind, as the sink delivers it.
class FirstOf : public event_sink::EmitTarget {
 public:
  // For the kind `done` the needle is `"kind":"done"`. It is matched as plain text without
  // parsing, so a payload with a space after the colon would not match.
  explicit FirstOf(std::string kind) : needle_("\"kind\":\"" + std::move(kind) + "\"") {}
  void emit(std::string_view, std::string_view payload) override {
    // Checked before the lock is taken, which works because the needle does not change after
    // construction.
    if (payload.find(needle_) == std::string_view::npos) return;
    std::lock_guard lock(mutex_);
    // Only the first match sets the time; later ones leave it as it is.
    if (!at_) at_ = Clock::now();
    cv_.notify_all();
  }
  // The predicate also covers an event that came before this call, which returns at once. When the
  // limit passes without a match the result is empty.
  std::optional<Clock::time_point> wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return at_.has_value(); });
    return at_;
  }

 private:
  std::string needle_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> at_;
};

// One local Codex run of the session task against the scripted app-server.
struct SessionRun {
  fs::path dir = fs::temp_directory_path() / ("orvane-codex-session-bench-" + std::to_string(::getpid()));
  std::shared_ptr<FirstOf> target;
  // The task gets the same pointer, so a store through this one reaches the running turn.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<engine::TaskHandle> task;
  SessionRun(const std::vector<std::string>& convo, const std::string& kind) : target(std::make_shared<FirstOf>(kind)) {
    auto program = install_fake(dir, convo);
    engine::SessionTaskInputs in;
    in.engine = "codex";
    in.run_id = "bench-run";
    auto request = std::make_shared<engine::LaunchRequest>();
    request->workspace = dir;
    request->prompt = "hi";
    in.request = request;
    in.command = *build_app_server_command(*request, program.string(), {});
    in.sink = event_sink::engine_event_sink(target);
    in.registry = std::make_shared<engine::Registries>();
    in.cancel = cancel;
    in.pid = engine::next_synthetic_pid();
    task = run_app_server_turn(std::move(in));
  }
  // Waits for the task to finish, so the next run does not replace the link and the script in the
  // shared folder while this one still uses them.
  ~SessionRun() {
    while (!task->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// Three calls, each an expected request followed by its result. The benchmarks append their own
// steps to a copy, so what they add plays after the turn has started.
const std::vector<std::string> kHandshake{R"({"rpc_expect":"initialize"})", R"({"rpc_result":{}})",
                                          R"({"rpc_expect":"thread/start"})", R"({"rpc_result":{"thread":{"id":"t"}}})",
                                          R"({"rpc_expect":"turn/start"})", R"({"rpc_result":{"turn":{"id":"u"}}})"};

// Process start, handshake, thread and turn to the first delta event.
void BM_CodexSessionFirstDelta(benchmark::State& state) {
  auto convo = kHandshake;
  convo.push_back(R"({"rpc_notify":"item/agentMessage/delta","params":{"delta":"hi"}})");
  convo.push_back(R"({"rpc_notify":"turn/completed","params":{}})");
  convo.push_back(R"({"stdin_lines":"rest"})");
  for (auto _ : state) {
    // The clock starts before the run is built, so the process start counts. It stops at the time
    // noted in emit, not when this thread wakes up.
    auto t0 = Clock::now();
    SessionRun run(convo, "delta");
    auto at = run.target->wait(std::chrono::seconds(30));
    if (!at) state.SkipWithError("no delta");
    state.SetIterationTime(std::chrono::duration<double>(*at - t0).count());
  }
}
BENCHMARK(BM_CodexSessionFirstDelta)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime()
    ->ComputeStatistics("median", [](const std::vector<double>& v) {
      // The values come in as const, so a copy is sorted. For an even count this takes the upper
      // of the two middle values: 1, 2, 3, 4 gives 3.
      auto s = v;
      std::sort(s.begin(), s.end());
      return s[s.size() / 2];
    });

// The raised flag (interrupt_session's part) to the run's done event.
void BM_CodexSessionInterruptToDone(benchmark::State& state) {
  // The script holds turn/completed back until it has seen turn/interrupt, so the turn stays open
  // through the pause below.
  auto convo = kHandshake;
  convo.push_back(R"({"rpc_notify":"item/agentMessage/delta","params":{"delta":"hi"}})");
  convo.push_back(R"({"rpc_expect":"turn/interrupt"})");
  convo.push_back(R"({"rpc_notify":"turn/completed","params":{}})");
  convo.push_back(R"({"stdin_lines":"rest"})");
  for (auto _ : state) {
    SessionRun run(convo, "done");
    // Started once the turn runs: a fixed pause after the process start.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Started after the pause, so neither the 400 ms nor the handshake is part of the figure.
    auto t0 = Clock::now();
    run.cancel->store(true);
    auto at = run.target->wait(std::chrono::seconds(30));
    if (!at) state.SkipWithError("no done");
    state.SetIterationTime(std::chrono::duration<double>(*at - t0).count());
  }
}
BENCHMARK(BM_CodexSessionInterruptToDone)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace
