// The remote /ws session beside the desktop bridge, with 64 calls in flight on
// each and, as a burst, with every call of a round written at once, for two
// commands both channels run: get_app_settings, which the bridge answers from
// memory, and clipboard_file_paths, which goes to the blocking pool. One
// desktop, one client of the same making for every side, rounds alternating;
// the figures are medians, the ratios /ws over the bridge.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "desk_channel.hpp"
#include "measured_channel.hpp"

namespace {

using PipeClock = std::chrono::steady_clock;

struct PipelinedRound {
  double per_second = 0;
  bool ended = false;  // the channel ended, or an answer came twice or not at all
};

// The answers to the calls of ids [first, first + total), each expected once.
class RoundAnswers {
 public:
  RoundAnswers(std::uint64_t first, int total) : first_(first), seen_(static_cast<std::size_t>(total)) {}
  // Reads up to the next answer; false when the channel ended or the answer
  // came twice or under an id of no call of the round.
  bool next(bench_desk::MeasuredChannel& ch) {
    for (;;) {
      auto text = ch.next_text();
      if (!text) return false;
      if (text->find(R"("type":"response")") == std::string_view::npos) continue;
      std::uint64_t id = 0;
      if (auto at = text->find(R"("id":)"); at != std::string_view::npos)
        std::from_chars(text->data() + at + 5, text->data() + text->size(), id);
      if (id < first_ || id - first_ >= seen_.size() || seen_[std::size_t(id - first_)]) return false;
      seen_[std::size_t(id - first_)] = true;
      return true;
    }
  }

 private:
  std::uint64_t first_;
  std::vector<bool> seen_;
};

double per_second(int calls, PipeClock::time_point start) {
  return calls / std::chrono::duration<double>(PipeClock::now() - start).count();
}

// Calls per second with `depth` in flight.
PipelinedRound pipelined_rate(bench_desk::MeasuredChannel& ch, const std::string& cmd, int total, int depth,
                              std::uint64_t& next_id) {
  PipelinedRound round;
  RoundAnswers answers(next_id, total);
  auto start = PipeClock::now();
  int sent = 0;
  for (; sent < depth && sent < total; ++sent) ch.call(next_id++, cmd);
  for (int answered = 0; answered < total; ++answered) {
    if (!answers.next(ch)) {
      round.ended = true;
      return round;
    }
    if (sent < total) {
      ch.call(next_id++, cmd);
      ++sent;
    }
  }
  round.per_second = per_second(total, start);
  return round;
}

// Calls per second when all `total` are written at once, from a thread of
// their own, and the answers read as they come: the channel's own bound on
// calls in flight is all that paces them.
PipelinedRound burst_rate(bench_desk::MeasuredChannel& ch, const std::string& cmd, int total,
                          std::uint64_t& next_id) {
  PipelinedRound round;
  RoundAnswers answers(next_id, total);
  std::string burst;
  for (int i = 0; i < total; ++i) burst += bench_desk::MeasuredChannel::call_frame(next_id++, cmd);
  auto start = PipeClock::now();
  // Should the channel end, its socket closes and the writer's send fails.
  std::thread writer([&] { ch.send_frames(burst); });
  for (int answered = 0; answered < total && !round.ended; ++answered) round.ended = !answers.next(ch);
  writer.join();
  if (!round.ended) round.per_second = per_second(total, start);
  return round;
}

void BM_WsPipelinedBesideTheBridge(benchmark::State& state) {
  bench_desk::RunningDesk desk("orvane-ws-pipelined-bench-");
  if (!desk.up) return state.SkipWithError("the desktop did not come up");
  desk.ws.write(boost::asio::buffer(std::string(R"({"type":"invoke","id":1,"cmd":"web_access_start","args":{}})")));
  nlohmann::json web;
  for (;;) {
    boost::beast::flat_buffer b;
    desk.ws.read(b);
    auto v = nlohmann::json::parse(boost::beast::buffers_to_string(b.data()), nullptr, false);
    if (v.is_object() && v.value("type", "") == "response") {
      web = v["payload"];
      break;
    }
  }
  if (!web.is_object()) return state.SkipWithError("web access did not start");
  std::uint16_t ws_port = web["port"];
  bench_desk::MeasuredChannel bridge(desk.rt);
  bench_desk::MeasuredChannel remote(ws_port, "127.0.0.1", "/ws?token=" + web["token"].get<std::string>());
  if (!bridge.up() || !remote.up()) return state.SkipWithError("a measured channel did not open");
  constexpr int kCalls = 20000, kDepth = 64;
  struct Row {
    const char* cmd;
    bool burst;  // all calls written at once, else kDepth in flight
    std::vector<double> bridge, ws, paired;
  };
  std::vector<Row> rows;
  for (bool burst : {false, true})
    for (const char* cmd : {"get_app_settings", "clipboard_file_paths"}) rows.push_back({cmd, burst, {}, {}, {}});
  auto rate = [&](bench_desk::MeasuredChannel& ch, const Row& row, std::uint64_t& next_id) {
    return row.burst ? burst_rate(ch, row.cmd, kCalls, next_id) : pipelined_rate(ch, row.cmd, kCalls, kDepth, next_id);
  };
  std::uint64_t bridge_id = 1, ws_id = 1;
  bool ended = false;
  for (auto _ : state) {
    for (int round = 0; round < 5 && !ended; ++round) {
      for (auto& row : rows) {
        auto b = rate(bridge, row, bridge_id);
        auto w = rate(remote, row, ws_id);
        ended = ended || b.ended || w.ended;
        row.bridge.push_back(b.per_second);
        row.ws.push_back(w.per_second);
        row.paired.push_back(w.per_second / b.per_second);
      }
    }
  }
  if (ended) return state.SkipWithError("a channel ended, or an answer came twice or under an unknown id");
  for (auto& row : rows) {
    std::string name = std::string(row.burst ? "burst_" : "") + row.cmd;
    double b = bench_common::median(row.bridge), w = bench_common::median(row.ws);
    state.counters["bridge_" + name + "_per_s"] = b;
    state.counters["ws_" + name + "_per_s"] = w;
    state.counters["ratio_" + name] = w / b;
    state.counters["ratio_" + name + "_min"] = *std::min_element(row.paired.begin(), row.paired.end());
    state.counters["ratio_" + name + "_max"] = *std::max_element(row.paired.begin(), row.paired.end());
  }
}
BENCHMARK(BM_WsPipelinedBesideTheBridge)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
