// A long agent turn through the real desktop: the scripted agent, started by
// the desktop under the agent's name, prints 100k lines of the agent's stream
// protocol, and the benchmark reads every run event of the turn on the main
// window's channel until done. Beside it, the same agent printing the same
// lines into `jq -c .`, whose output the benchmark reads. Two turns: Claude
// Code's stream-json (the lines the real CLI printed for a turn with thinking,
// text and a tool call, its tool call repeated with fresh ids: 156-605 bytes),
// and Antigravity's stream of text deltas (a word or two a line, now and then
// a tool step: 59 bytes at the median).
// Everything runs on cores 12 and 13 (as `taskset -c 12,13` would pin it) when
// this process may use them; rounds alternate which side goes first, and the
// figures are medians with their spread, for the first turn of a freshly
// started desktop and for the turn after it.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "common.hpp"
#include "desk_channel.hpp"
#include "platform/process.hpp"

namespace engine_output_bench {

namespace fs = std::filesystem;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int kTurnLines = 100000;
constexpr int kRounds = 5;

// The turn the agent prints: the captured turn's opening line, then its body
// (from the status line to the second message's stop) again and again, each
// copy with its own tool and message ids, and its result line last.
std::string claude_turn_text() {
  std::ifstream f(fs::path(ORVANE_SOURCE_DIR) / "tests" / "fixtures" / "claude_cli" / "tool_turn.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) lines.push_back(line);
  if (lines.size() < 3) return {};
  auto swap_all = [](std::string s, std::string_view from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
    return s;
  };
  std::string text = lines.front() + "\n";
  int written = 1;
  for (int copy = 0; written < kTurnLines - 1; ++copy)
    for (std::size_t i = 1; i + 1 < lines.size() && written < kTurnLines - 1; ++i, ++written) {
      auto line = swap_all(lines[i], "toolu_fake_1", "toolu_fake_1_" + std::to_string(copy));
      line = swap_all(std::move(line), "msg_fake_", "msg_c" + std::to_string(copy) + "_");
      text += line + "\n";
    }
  return text + lines.back() + "\n";
}

// Antigravity's turn: its init line, then text deltas of one word each (the
// words of a passage of prose and code, as a model streams them), a tool step
// and its output after every 200 lines, and its result line last.
std::string agy_turn_text() {
  static constexpr std::string_view kPassage =
      "The reader takes each line of the agent's output as it comes, turns it into the events the "
      "window shows, and hands them to the bridge in batches. A delta is a word or two; the window "
      "joins them into the answer. When the agent calls a tool, the call and its output are shown "
      "beside the text, with the path it read. Let me look at src/engine/run/output_reader.cpp and "
      "the line reader, then run `ctest -R Reader` to check that nothing changed: \"all tests "
      "passed\" is what we want to see. Done: the file reads 309 lines, and the tests pass.";
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < kPassage.size();) {
    auto end = kPassage.find(' ', at + 1);
    if (end == std::string_view::npos) end = kPassage.size();
    words.push_back(kPassage.substr(at, end - at));
    at = end;
  }
  const std::string conversation = "c0a5e1f2-7b3d-4c89-9e21-5d8f6a4b3c70";
  std::string text = json{{"type", "init"}, {"conversation_id", conversation}}.dump() + "\n";
  std::size_t word = 0;
  for (int written = 1; written < kTurnLines - 1;) {
    if (written % 200 == 199 && written + 2 < kTurnLines - 1) {
      const std::string path = "src/engine/run/part_" + std::to_string(written / 200) + ".cpp";
      text += json{{"type", "step_update"},
                   {"step_update", {{"tool_info", {{"name", "read_file"}, {"parameters", {{"path", path}}}}}}}}
                  .dump() +
              "\n";
      text += json{{"type", "step_update"},
                   {"step_update", {{"tool_info", {{"name", "read_file"}, {"output", "309 lines"}}}}}}
                  .dump() +
              "\n";
      written += 2;
      continue;
    }
    text += json{{"type", "step_update"}, {"step_update", {{"text_delta", words[word++ % words.size()]}}}}.dump() +
            "\n";
    ++written;
  }
  return text + json{{"type", "result"},
                     {"result", {{"status", "success"}, {"conversation_id", conversation},
                                 {"usage", {{"input_tokens", 5200}, {"output_tokens", 99000}}}}}}
                        .dump() +
                "\n";
}

// The median length of the text's lines, without their newlines.
std::size_t median_line_bytes(const std::string& text) {
  std::vector<std::size_t> lengths;
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lengths.push_back(nl - at);
    at = nl + 1;
  }
  if (lengths.empty()) return 0;
  std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
  return lengths[lengths.size() / 2];
}

// Pins this thread, and so every process it starts from now on, to cores 12
// and 13 when both are allowed; the set it had comes back at the end.
class PinnedCores {
 public:
  PinnedCores() {
    CPU_ZERO(&before_);
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(12, &two);
    CPU_SET(13, &two);
    if (CPU_ISSET(12, &before_) && CPU_ISSET(13, &before_)) pinned_ = ::sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~PinnedCores() {
    if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  bool pinned() const { return pinned_; }
  PinnedCores(const PinnedCores&) = delete;
  PinnedCores& operator=(const PinnedCores&) = delete;

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

// The monotonic nanoseconds the agent wrote just before its first line.
Clock::time_point stamp_of(const fs::path& file) {
  std::ifstream in(file);
  long long ns = 0;
  in >> ns;
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

struct TurnFigures {
  bool ok = false;
  std::string error;
  double seconds = 0;           // send_message to the done event
  double start_to_line_ms = 0;  // send_message to the agent's first line
  double first_event_ms = 0;    // the agent's first line to the first run event after it
  long events = 0;       // the turn's run events
  long early_frames = 0;  // frames with its events that came before the agent's first line
  std::string session;
};

// One turn on the desktop's channel: sends the message, then reads every frame
// until the run's done, parsing each as a page would and counting the run's events.
TurnFigures one_turn(bench_desk::RunningDesk& desk, const std::string& engine, const fs::path& ws,
                     const fs::path& stamp, const std::string& run_id, const std::string& session) {
  TurnFigures f;
  std::error_code ec;
  fs::remove(stamp, ec);
  json args = {{"engine", engine}, {"workspacePath", ws.string()}, {"prompt", "go on"},
               {"promptContributions", json::array()}, {"runId", run_id}};
  if (!session.empty()) args["sessionId"] = session;
  const std::string invoke = json{{"type", "invoke"}, {"id", 7}, {"cmd", "send_message"}, {"args", args}}.dump();
  simdjson::dom::parser parser;
  beast::flat_buffer buf;
  std::vector<Clock::time_point> arrivals;  // of each frame holding events of the run
  const auto t0 = Clock::now();
  desk.ws.write(boost::asio::buffer(invoke));
  for (bool done = false; !done;) {
    buf.clear();
    beast::get_lowest_layer(desk.ws).expires_after(std::chrono::seconds(60));
    beast::error_code read_error;
    desk.ws.read(buf, read_error);
    if (read_error) {
      f.error = "channel: " + read_error.message();
      return f;
    }
    const auto at = Clock::now();
    const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    auto frame = parser.parse(text.data(), text.size());
    if (frame.error()) {
      f.error = "unreadable frame";
      return f;
    }
    // A frame without a field leaves its view empty.
    std::string_view type, name;
    if (frame["type"].get(type)) type = {};
    if (type == "response") {
      bool ok = false;
      if (!frame["ok"].get(ok) && ok) continue;
      f.error = "send_message: " + std::string(text);
      return f;
    }
    if (frame["name"].get(name)) name = {};
    if (type != "event" || name != "engine://event") continue;
    auto payload = frame["payload"].get_array();
    if (payload.error()) continue;
    long ours = 0;
    for (auto e : payload.value_unsafe()) {
      std::string_view id;
      if (e["runId"].get(id) || id != run_id) continue;
      ++ours;
      std::string_view kind;
      if (e["kind"].get(kind)) continue;
      if (kind == "error") {
        f.error = "error event in " + std::string(text);
        return f;
      }
      if (kind == "done") {
        std::string_view s;
        if (!e["sessionId"].get(s)) f.session = std::string(s);
        done = true;
      }
    }
    if (ours > 0) arrivals.push_back(at);
    f.events += ours;
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto first_line = stamp_of(stamp);
  auto after = std::lower_bound(arrivals.begin(), arrivals.end(), first_line);
  if (after == arrivals.end()) {
    f.error = "no run event after the agent's first line";
    return f;
  }
  f.early_frames = after - arrivals.begin();
  f.start_to_line_ms = bench_common::ms(first_line - t0);
  f.first_event_ms = bench_common::ms(*after - first_line);
  f.ok = true;
  return f;
}

// The agent printing the turn into `jq -c .`; seconds until jq's output ends,
// -1 when a side did not start or jq printed other than one line per line.
double jq_pipeline(const fs::path& convo, const fs::path& record) {
  int agent_out[2], jq_out[2];
  if (::pipe2(agent_out, O_CLOEXEC) != 0) return -1;
  if (::pipe2(jq_out, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> env_s;
  for (char** e = environ; e && *e; ++e) env_s.emplace_back(*e);
  env_s.push_back("ORVANE_PEER_CONVO=" + convo.string());
  env_s.push_back("ORVANE_PEER_RECORD=" + record.string());
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  auto start = [&](std::vector<std::string> argv, int in, int out) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  };
  const auto t0 = Clock::now();
  pid_t agent = start({ORVANE_BENCH_AGENT_PEER}, -1, agent_out[1]);
  pid_t jq = start({"jq", "-c", "."}, agent_out[0], jq_out[1]);
  ::close(agent_out[0]);
  ::close(agent_out[1]);
  ::close(jq_out[1]);
  long lines = 0;
  std::vector<char> chunk(1 << 16);
  for (ssize_t n; (n = ::read(jq_out[0], chunk.data(), chunk.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    lines += std::count(chunk.begin(), chunk.begin() + n, '\n');
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(jq_out[0]);
  int agent_status = 0, jq_status = 0;
  if (agent > 0) ::waitpid(agent, &agent_status, 0);
  if (jq > 0) ::waitpid(jq, &jq_status, 0);
  if (agent <= 0 || jq <= 0 || jq_status != 0 || lines != kTurnLines) return -1;
  return seconds;
}

void median_and_spread(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  state.counters[name] = bench_common::median(v);
  state.counters[name + "_min"] = *std::min_element(v.begin(), v.end());
  state.counters[name + "_max"] = *std::max_element(v.begin(), v.end());
}

// What a row's agent is and prints.
struct TurnShape {
  std::string engine;  // the name the desktop starts it under
  std::string text;    // its lines
  bool reads_stdin = false;  // the prompt comes on standard input, the turn waits for it
  bool pause_turn = false;   // the last round ends with a turn after a pause
};

// Each round: a freshly started desktop's first turn, the turn after it (the
// session resumed), and two runs of jq, one next to each turn, jq going first
// in even rounds. With `pause_turn` the last round ends with one more turn
// after 31 s of quiet, past every lookup the desktop keeps for 30 s.
void engine_output_through_the_bridge(benchmark::State& state, const TurnShape& shape) {
  if (!platform::process::find_program("jq")) {
    state.SkipWithError("jq is missing (scripts/install-deps.sh --packages installs it)");
    return;
  }
  PinnedCores pin;
  bench_common::BenchDir dir("orvane-engine-output");
  const fs::path turn = dir.path / "turn.jsonl", stamp = dir.path / "first-line";
  bench_common::put(turn, shape.text);
  const fs::path jq_convo = dir.path / "jq.convo";
  bench_common::put(jq_convo, json{{"out_file", turn.string()}}.dump() + "\n");
  std::string desk_convo;
  if (shape.reads_stdin) desk_convo += json{{"await", {{"type", "user"}}}}.dump() + "\n";
  desk_convo += json{{"stamp", stamp.string()}}.dump() + "\n" + json{{"out_file", turn.string()}}.dump() + "\n";
  if (shape.reads_stdin) desk_convo += json{{"stdin_lines", "rest"}}.dump() + "\n";
  std::vector<double> first_rate, later_rate, jq_rate, first_ratio, later_ratio, first_event, later_event,
      first_start, later_start, first_streamed_ratio, later_streamed_ratio;
  double after_pause_event = -1, after_pause_start = -1;
  long events = 0, early = 0;  // early: the most frames of a turn before its first line
  for (auto _ : state) {
    // One untimed pass of jq: the turn file and both programs in the page cache.
    if (jq_pipeline(jq_convo, dir.path / "jq.record") < 0) {
      state.SkipWithError("the agent into jq -c . did not give one line per line");
      return;
    }
    for (int round = 0; round < kRounds; ++round) {
      const bool jq_first = round % 2 == 0;
      double jq_a = jq_first ? jq_pipeline(jq_convo, dir.path / "jq.record") : 0;
      bench_desk::RunningDesk desk("orvane-engine-output-bench-");
      if (!desk.up) {
        state.SkipWithError("the desktop did not come up");
        return;
      }
      const fs::path agent = desk.home / ".local" / "bin" / shape.engine;
      fs::create_directories(agent.parent_path());
      fs::create_symlink(ORVANE_BENCH_AGENT_PEER, agent);
      bench_common::put(agent.string() + ".convo", desk_convo);
      fs::create_directories(desk.home / "ws");
      auto first = one_turn(desk, shape.engine, desk.home / "ws", stamp, "first-" + std::to_string(round), "");
      if (!jq_first) jq_a = jq_pipeline(jq_convo, dir.path / "jq.record");
      double jq_b = jq_first ? jq_pipeline(jq_convo, dir.path / "jq.record") : 0;
      TurnFigures later;
      if (first.ok)
        later = one_turn(desk, shape.engine, desk.home / "ws", stamp, "later-" + std::to_string(round),
                         first.session);
      if (!jq_first) jq_b = jq_pipeline(jq_convo, dir.path / "jq.record");
      if (!first.ok || !later.ok) {
        state.SkipWithError((first.ok ? later.error : first.error).c_str());
        return;
      }
      if (jq_a < 0 || jq_b < 0) {
        state.SkipWithError("the agent into jq -c . did not give one line per line");
        return;
      }
      first_rate.push_back(kTurnLines / first.seconds);
      later_rate.push_back(kTurnLines / later.seconds);
      jq_rate.push_back(kTurnLines / jq_a);
      jq_rate.push_back(kTurnLines / jq_b);
      first_ratio.push_back(jq_a / first.seconds);
      later_ratio.push_back(jq_b / later.seconds);
      first_streamed_ratio.push_back(jq_a / (first.seconds - first.start_to_line_ms / 1000));
      later_streamed_ratio.push_back(jq_b / (later.seconds - later.start_to_line_ms / 1000));
      first_event.push_back(first.first_event_ms);
      later_event.push_back(later.first_event_ms);
      first_start.push_back(first.start_to_line_ms);
      later_start.push_back(later.start_to_line_ms);
      events = later.events;
      early = std::max({early, first.early_frames, later.early_frames});
      std::fprintf(stderr, "%s round %d: first turn %.0f lines/s (%.3f of jq), later %.0f lines/s (%.3f of jq), jq %.0f and %.0f lines/s\n",
                   shape.engine.c_str(), round + 1, kTurnLines / first.seconds, jq_a / first.seconds,
                   kTurnLines / later.seconds, jq_b / later.seconds, kTurnLines / jq_a, kTurnLines / jq_b);
      if (shape.pause_turn && round + 1 == kRounds) {
        std::this_thread::sleep_for(std::chrono::seconds(31));
        auto paused = one_turn(desk, shape.engine, desk.home / "ws", stamp, "paused", later.session);
        if (!paused.ok) {
          state.SkipWithError(paused.error.c_str());
          return;
        }
        after_pause_event = paused.first_event_ms;
        after_pause_start = paused.start_to_line_ms;
      }
    }
  }
  const auto spread = [](const std::vector<double>& v) {
    return std::array{bench_common::median(v), *std::min_element(v.begin(), v.end()),
                      *std::max_element(v.begin(), v.end())};
  };
  const auto fr = spread(first_ratio), lr = spread(later_ratio), jq = spread(jq_rate);
  std::fprintf(stderr,
               "%s, %d lines of %zu bytes at the median: first turn %.3f [%.3f-%.3f] of jq -c ., later turns "
               "%.3f [%.3f-%.3f]; jq -c . %.0f [%.0f-%.0f] lines/s; medians of %zu rounds\n",
               shape.engine.c_str(), kTurnLines, median_line_bytes(shape.text), fr[0], fr[1], fr[2], lr[0], lr[1],
               lr[2], jq[0], jq[1], jq[2], first_ratio.size());
  state.counters["cores_12_13"] = pin.pinned() ? 1 : 0;
  state.counters["lines"] = kTurnLines;
  state.counters["median_line_bytes"] = static_cast<double>(median_line_bytes(shape.text));
  state.counters["MB"] = static_cast<double>(fs::file_size(turn)) / 1e6;
  state.counters["run_events"] = static_cast<double>(events);
  state.counters["frames_before_first_line"] = static_cast<double>(early);
  median_and_spread(state, "first_lines_per_s", first_rate);
  median_and_spread(state, "later_lines_per_s", later_rate);
  median_and_spread(state, "jq_lines_per_s", jq_rate);
  median_and_spread(state, "first_ratio_to_jq", first_ratio);
  median_and_spread(state, "later_ratio_to_jq", later_ratio);
  // The same turns timed from the agent's first line: what the reader and the
  // bridge cost, without what the desktop did before it started the agent.
  median_and_spread(state, "first_from_first_line_ratio_to_jq", first_streamed_ratio);
  median_and_spread(state, "later_from_first_line_ratio_to_jq", later_streamed_ratio);
  median_and_spread(state, "first_turn_first_event_ms", first_event);
  median_and_spread(state, "later_turn_first_event_ms", later_event);
  median_and_spread(state, "first_turn_send_to_first_line_ms", first_start);
  median_and_spread(state, "later_turn_send_to_first_line_ms", later_start);
  if (shape.pause_turn) {
    state.counters["after_pause_first_event_ms"] = after_pause_event;
    state.counters["after_pause_send_to_first_line_ms"] = after_pause_start;
  }
}

// Claude Code's lines, 156-605 bytes.
void BM_EngineOutputThroughTheBridge(benchmark::State& state) {
  engine_output_through_the_bridge(state, TurnShape{"claude", claude_turn_text(), true, true});
}
BENCHMARK(BM_EngineOutputThroughTheBridge)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Antigravity's text deltas, 59 bytes at the median.
void BM_EngineOutputThroughTheBridgeShortLines(benchmark::State& state) {
  engine_output_through_the_bridge(state, TurnShape{"agy", agy_turn_text(), false, false});
}
BENCHMARK(BM_EngineOutputThroughTheBridgeShortLines)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace engine_output_bench
