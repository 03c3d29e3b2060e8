// The remote /ws session beside the desktop bridge, with 64 calls in flight on
// each: host_app_version on both (the bridge runs it, the remote dispatcher
// refuses the name at once, so each side's figure is its channel's own cost),
// and, on /ws, clipboard_file_paths, a row the remote dispatcher runs. One
// desktop, one client of the same making for every side, rounds alternating;
// the figures are medians, the ratio is /ws over the bridge.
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
  std::vector<double> bridge_rate, ws_rate, ws_row_rate, paired;
  std::uint64_t bridge_id = 1, ws_id = 1;
  bool ended = false;
  for (auto _ : state) {
    for (int round = 0; round < 7 && !ended; ++round) {
      auto b = pipelined_rate(bridge, "host_app_version", kCalls, kDepth, bridge_id);
      auto w = pipelined_rate(remote, "host_app_version", kCalls, kDepth, ws_id);
      auto r = pipelined_rate(remote, "clipboard_file_paths", kCalls, kDepth, ws_id);
      ended = b.ended || w.ended || r.ended;
      bridge_rate.push_back(b.per_second);
      ws_rate.push_back(w.per_second);
      ws_row_rate.push_back(r.per_second);
      paired.push_back(w.per_second / b.per_second);
    }
  }
  if (ended) return state.SkipWithError("a channel ended, or an answer came twice or under an unknown id");
  double b = bench_common::median(bridge_rate), w = bench_common::median(ws_rate);
  state.counters["bridge_host_app_version_per_s"] = b;
  state.counters["ws_host_app_version_per_s"] = w;
  state.counters["ratio_ws_over_bridge"] = w / b;
  state.counters["ratio_paired_rounds_median"] = bench_common::median(paired);
  state.counters["ratio_paired_rounds_min"] = *std::min_element(paired.begin(), paired.end());
  state.counters["ws_clipboard_file_paths_per_s"] = bench_common::median(ws_row_rate);
  state.counters["bridge_min_per_s"] = *std::min_element(bridge_rate.begin(), bridge_rate.end());
  state.counters["bridge_max_per_s"] = *std::max_element(bridge_rate.begin(), bridge_rate.end());
}
BENCHMARK(BM_WsPipelinedBesideTheBridge)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
