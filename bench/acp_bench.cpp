// The ACP connection against the scripted agent: a prompt streaming 100,000
// update chunks of about 150 bytes (chunks per second through the transport
// and the update classification), and the time from the interrupt flag to the
// agent seeing `session/cancel`.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/acp/agent_requests.hpp"
#include "engine/acp/transport.hpp"
#include "engine/agents/grok/print_adapter.hpp"
#include "engine/run/decisions.hpp"
#include "engine/run/line_reader.hpp"
#include "engine/run/registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace qs = engine::acp;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Drives a scripted child process over a connection for three of its four benchmarks and feeds a
// parser from memory for the fourth. A script is a list of steps written one JSON object per line:
// await holds the agent until a matching message arrives, out makes it write a line. The steps
// must therefore stand in the order in which the benchmark sends its messages. Writing the script
// and starting the agent stay outside the timed part, and a run whose expected traffic did not
// arrive is marked as an error.
struct BenchPeer {
  // The name depends on the process id alone, so two processes do not collide, but two BenchPeer
  // objects alive in one process would share the folder and the first destroyed would remove it
  // for both.
  fs::path dir = fs::temp_directory_path() / ("orvane-acp-bench-" + std::to_string(::getpid()));
  BenchPeer() { fs::create_directories(dir); }
  ~BenchPeer() {
    // With an error code remove_all reports failure instead of throwing, and an exception leaving
    // a destructor would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::unique_ptr<qs::AcpConnection> start(const std::vector<nlohmann::json>& steps) {
    {
      // The inner block closes the stream before the spawn, so the script is complete on disk when
      // the child opens it.
      std::ofstream f(dir / "peer.convo", std::ios::trunc);
      for (auto& s : steps) f << s.dump() << "\n";
    }
    fs::remove(dir / "peer.record");
    engine::ProcessCommand c;
    c.program = ORVANE_BENCH_AGENT_PEER;
    c.env = platform::env::Environment{{"ORVANE_PEER_CONVO", (dir / "peer.convo").string()},
                                       {"ORVANE_PEER_RECORD", (dir / "peer.record").string()}};
    auto conn = qs::spawn_acp_child(c, "bench", dir);
    return conn ? std::move(*conn) : nullptr;
  }
};

std::string update_line(std::size_t text_bytes) {
  Json n = Json::object();
  n["jsonrpc"] = "2.0";
  n["method"] = "session/update";
  // A brace list made only of pairs that begin with a string becomes a JSON object, which is how
  // these nested lists turn into params, update and content. The fixed part of the dumped line is
  // 155 bytes, so 5 bytes of text give 160.
  n["params"] = {{"sessionId", "s"},
                 {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", std::string(text_bytes, 'x')}}}}}};
  return n.dump();
}

void BM_AcpPromptChunks(benchmark::State& state) {
  const int chunks = 100'000;
  const auto line = update_line(5);  // about 150 bytes on the wire
  BenchPeer peer;
  std::size_t seen = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The scripted reply has the fixed id 1, which fits the first request on a connection, so each
    // iteration starts a new agent.
    auto conn = peer.start({{{"await", {{"method", "session/prompt"}}}},
                            {{"out", line}, {"repeat", chunks}},
                            {{"out", R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})"}},
                            {{"exit", 0}}});
    state.ResumeTiming();
    qs::AcpTurnState turn;
    seen = 0;
    qs::RecordSink sink = [&](engine::EngineRecord) { ++seen; };
    auto handler = [&](const qs::AcpMessage& m) -> std::optional<Json> {
      if (m.kind == qs::AcpMessage::Kind::Notification) qs::emit_session_update(sink, turn, m.params, false);
      return std::nullopt;
    };
    auto r = qs::acp_request(*conn, "session/prompt", Json::object(), std::chrono::seconds(120), nullptr,
                             std::string("s"), handler);
    // One record per chunk is expected, so a count other than 100,000 means that updates were
    // lost, split or not recognised.
    if (!r || seen != static_cast<std::size_t>(chunks)) state.SkipWithError("the prompt did not stream every chunk");
    state.PauseTiming();
    qs::terminate_child(*conn);
    // The timer has to be running again here, because the library stops it itself when the loop
    // ends.
    state.ResumeTiming();
  }
  // kIsRate divides by the measured time of the whole run, so the value is the total: 3 iterations
  // of 100,000 chunks give 300,000.
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(chunks) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_AcpPromptChunks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_AcpInterruptToCancel(benchmark::State& state) {
  BenchPeer peer;
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    // The agent echoes a notification the moment it reads the cancel.
    auto conn = peer.start({{{"await", {{"method", "session/prompt"}}}},
                            {{"await", {{"method", "session/cancel"}}}},
                            {{"out", R"({"jsonrpc":"2.0","method":"cancel_seen","params":{}})"}},
                            {{"out", R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"cancelled"}})"}},
                            {{"exit", 0}}});
    std::atomic<bool> flag{false};
    // The default time point stands for "not seen" and is tested after the request returns.
    Clock::time_point set_at{}, seen_at{};
    std::thread setter([&] {
      // The delay goes 200, 213 and so on to 278 ms and starts again at the eighth sample, so the
      // flag does not rise at one fixed offset. Reading samples here is sound because the vector
      // grows only after the join.
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + samples.size() % 7 * 13));
      // The time is taken before the flag is set; the other way round, the cancel could be under
      // way before its clock started.
      set_at = Clock::now();
      flag = true;
    });
    // The setter's delay falls inside the timed part, so the latency is in the counters and not in
    // the benchmark's own time. It includes the way back of the agent's echo.
    state.ResumeTiming();
    auto r = qs::acp_request(*conn, "session/prompt", Json::object(), std::chrono::seconds(30), &flag,
                             std::string("s"), [&](const qs::AcpMessage& m) -> std::optional<Json> {
                               if (m.method == "cancel_seen") seen_at = Clock::now();
                               return std::nullopt;
                             });
    state.PauseTiming();
    // The join must come before set_at is read, since that is a plain variable written by the
    // other thread.
    setter.join();
    if (!r || seen_at == Clock::time_point{}) state.SkipWithError("no cancel reached the agent");
    samples.push_back(std::chrono::duration<double, std::milli>(seen_at - set_at).count());
    qs::terminate_child(*conn);
    state.ResumeTiming();
  }
  std::sort(samples.begin(), samples.end());
  // With 15 samples this is index 7, the middle one; an even count would give the upper of the two
  // middle ones.
  state.counters["median_ms"] = samples.empty() ? 0 : samples[samples.size() / 2];
  state.counters["max_ms"] = samples.empty() ? 0 : samples.back();
}
BENCHMARK(BM_AcpInterruptToCancel)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();

// The Grok print-mode parser over 100,000 "text" lines.
void BM_GrokPrintParser(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100'000; ++i) lines.push_back(R"({"type":"text","data":"chunk )" + std::to_string(i) + R"( of the answer"})");
  std::size_t records = 0;
  for (auto _ : state) {
    std::vector<engine::EngineRecord> out;
    // Room for one record per line keeps regrowth of the vector out of the measured time.
    out.reserve(lines.size());
    for (auto& l : lines) engine::grok::parse_line(l, out);
    records = out.size();
    benchmark::DoNotOptimize(out);
  }
  if (records != lines.size()) state.SkipWithError("a line gave no record");
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lines.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GrokPrintParser)->Unit(benchmark::kMillisecond)->UseRealTime();

// answer_question for a pending Kimi form, to its reply line read by the agent.
void BM_KimiFormAnswerToReplyLine(benchmark::State& state) {
  // The script answers this many replies and no more, so the iteration count at registration must
  // not exceed it.
  const int rounds = 200;
  BenchPeer peer;
  std::vector<nlohmann::json> steps;
  for (int i = 1; i <= rounds; ++i) {
    steps.push_back({{"await", {{"id", i}}}});
    steps.push_back({{"out", R"({"jsonrpc":"2.0","method":"seen","params":{}})"}});
  }
  auto conn = peer.start(steps);
  engine::Registries reg;
  engine::RunHandles h;
  h.run_id = "run";
  h.stdin_slot = conn->stdin_slot;
  engine::registry::insert_live_session(reg, "k-1", h);
  const auto fields = Json::parse(R"([{"key":"colour","question":"Pick a colour","header":"Colour","multiSelect":false,
    "allowOther":false,"options":[{"label":"red","description":null},{"label":"blue","description":null}]}])");
  // The answer is keyed by the question's text, not by the field's key "colour".
  const Json answers = Json{{"Pick a colour", "blue"}};
  std::vector<double> samples;
  int id = 0;
  for (auto _ : state) {
    if (++id > rounds) break;
    Json input = Json::object();
    input["questions"] = fields;
    // The rpcId has to equal the id awaited by the script's current step; both run from 1 to 200
    // in the same order.
    input["kimiAcp"] = {{"rpcId", id}, {"fields", fields}};
    {
      std::lock_guard lock(h.pending_questions->mutex);
      h.pending_questions->entries["q"] = input;
    }
    auto t0 = Clock::now();
    auto st = engine::answer_question(reg, "k-1", "q", answers);
    if (!st) {
      state.SkipWithError(st.error().c_str());
      break;
    }
    // The agent's "seen" line ends the round, so a sample covers the answer, the agent's read and
    // its echo.
    auto line = engine::reader::read_bounded_line(*conn->reader, std::chrono::milliseconds(5000));
    if (line.kind != engine::reader::BoundedLine::Kind::Line) {
      state.SkipWithError("the agent never read the reply");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  qs::terminate_child(*conn);
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples.empty() ? 0 : samples[samples.size() / 2];
}
BENCHMARK(BM_KimiFormAnswerToReplyLine)->Iterations(200)->UseRealTime();

}  // namespace
