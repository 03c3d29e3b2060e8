// The remote /ws session beside the desktop bridge, with 64 calls in flight on
// each, for two commands both channels run: get_app_settings, which the bridge
// answers from memory, and clipboard_file_paths, which goes to the blocking
// pool. One desktop, one client of the same making for every side, rounds
// alternating; the figures are medians, the ratios /ws over the bridge.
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

// Calls per second with `depth` in flight; each id must be answered once.
PipelinedRound pipelined_rate(bench_desk::MeasuredChannel& ch, const std::string& cmd, int total, int depth,
                              std::uint64_t& next_id) {
  PipelinedRound round;
  const std::uint64_t first = next_id;
  std::vector<bool> answered_ids(static_cast<std::size_t>(total));
  auto start = PipeClock::now();
  int sent = 0, answered = 0;
  while (sent < depth && sent < total) {
    ch.call(next_id++, cmd);
    ++sent;
  }
  while (answered < total) {
    auto text = ch.next_text();
    if (!text) {
      round.ended = true;
      return round;
    }
    if (text->find(R"("type":"response")") == std::string_view::npos) continue;
    std::uint64_t id = 0;
    if (auto at = text->find(R"("id":)"); at != std::string_view::npos)
      std::from_chars(text->data() + at + 5, text->data() + text->size(), id);
    if (id < first || id >= first + std::uint64_t(total) || answered_ids[std::size_t(id - first)]) {
      round.ended = true;
      return round;
    }
    answered_ids[std::size_t(id - first)] = true;
    ++answered;
    if (sent < total) {
      ch.call(next_id++, cmd);
      ++sent;
    }
  }
  round.per_second = total / std::chrono::duration<double>(PipeClock::now() - start).count();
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
    std::vector<double> bridge, ws, paired;
  };
  std::vector<Row> rows{{"get_app_settings", {}, {}, {}}, {"clipboard_file_paths", {}, {}, {}}};
  std::uint64_t bridge_id = 1, ws_id = 1;
  bool ended = false;
  for (auto _ : state) {
    for (int round = 0; round < 5 && !ended; ++round) {
      for (auto& row : rows) {
        auto b = pipelined_rate(bridge, row.cmd, kCalls, kDepth, bridge_id);
        auto w = pipelined_rate(remote, row.cmd, kCalls, kDepth, ws_id);
        ended = ended || b.ended || w.ended;
        row.bridge.push_back(b.per_second);
        row.ws.push_back(w.per_second);
        row.paired.push_back(w.per_second / b.per_second);
      }
    }
  }
  if (ended) return state.SkipWithError("a channel ended, or an answer came twice or under an unknown id");
  for (auto& row : rows) {
    std::string name = row.cmd;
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
