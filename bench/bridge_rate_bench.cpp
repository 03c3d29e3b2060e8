// The real desktop through its command channel: get_app_settings with 64 calls
// in flight beside host_app_version on the same channel (ratio settings/version,
// aim >= 0.8), and round trips of clipboard_file_paths on the remote /ws over
// one socket and over eight beside the same calls on the window's channel.
// Rounds of the sides alternate; the figures are medians.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "desk_channel.hpp"
#include "desk_launch.hpp"
#include "measured_channel.hpp"
#include "support/raw_channel.hpp"
#include "util/utf8.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;
using WsStream = beast::websocket::stream<beast::tcp_stream>;
using RateClock = std::chrono::steady_clock;

using bench_desk::MeasuredChannel;
using bench_desk::RunningDesk;
using bench_desk::call_text;


// Reads frames until the answer of `id`, which it returns.
nlohmann::json answer_of(WsStream& ws, std::uint64_t id) {
  // Frames that are not the wanted answer are dropped, so no other answer may still be awaited on
  // this socket. A closed socket makes the read throw, which ends the loop.
  for (;;) {
    // A read appends to its buffer, so each frame gets a new one.
    beast::flat_buffer b;
    ws.read(b);
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // object and is passed over.
    auto v = nlohmann::json::parse(beast::buffers_to_string(b.data()), nullptr, false);
    if (v.is_object() && v.value("type", "") == "response" && v.value("id", std::uint64_t(0)) == id) return v;
  }
}

// The id of a response frame, read without parsing the payload; 0 when none.
std::uint64_t response_id(std::string_view text) {
  std::uint64_t id = 0;
  // The first "id": in the text is taken, so the frame's own id must come before any id in the
  // payload, with no space after the colon. The 5 skips those five characters: from "id":42, the
  // digits 42 are read. Without digits from_chars leaves the id at 0.
  if (auto at = text.find("\"id\":"); at != std::string_view::npos)
    std::from_chars(text.data() + at + 5, text.data() + text.size(), id);
  return id;
}

// When ended is set, per_second is still 0 and the latencies cover only the calls answered until
// then, so callers must test the flag before using the rate.
struct RateRound {
  double per_second = 0;
  std::vector<double> latency_ms;  // from each call's write to its answer
  bool ended = false;              // the channel ended or sent what no page takes
};

// Calls per second with `depth` calls in flight.
RateRound calls_per_second(MeasuredChannel& ch, const std::string& cmd, int total, int depth, std::uint64_t& next_id) {
  RateRound round;
  round.latency_ms.reserve(std::size_t(total));
  // Ids are handed out in sequence, so id minus first is the call's slot in sent_at: with first at
  // 5, call 7 uses slot 2. The caller's counter moves on, which keeps the ids of later rounds
  // distinct.
  const std::uint64_t first = next_id;
  std::vector<RateClock::time_point> sent_at(static_cast<std::size_t>(total));
  auto start = RateClock::now();
  int sent = 0, answered = 0;
  // The time is stored before the write, so the latency includes the sending. The depth must not
  // exceed total, or the first burst would run past the end of sent_at.
  auto send_one = [&] {
    sent_at[std::size_t(next_id - first)] = RateClock::now();
    ch.call(next_id++, cmd);
    ++sent;
  };
  while (sent < depth) send_one();
  // An answer releases one new call, which holds the number in flight at depth until all are sent;
  // the last ones then drain, and that tail is part of the measured time.
  while (answered < total) {
    auto text = ch.next_text();
    if (!text) {
      round.ended = true;
      return round;
    }
    if (text->find("\"response\"") == std::string_view::npos) continue;
    auto id = response_id(*text);
    // The range check keeps the index inside sent_at.
    if (id >= first && id < first + std::uint64_t(total))
      round.latency_ms.push_back(bench_common::ms_since(sent_at[std::size_t(id - first)]));
    ++answered;
    if (sent < total) send_one();
  }
  round.per_second = total / std::chrono::duration<double>(RateClock::now() - start).count();
  return round;
}

// Arg 1: after one save of a settings.json of a realistic size; arg 0: in a
// home that never saved settings (no settings.json at all).
void BM_BridgeSettingsBesideVersion(benchmark::State& state) {
  RunningDesk desk;
  if (!desk.up) return state.SkipWithError("the desktop did not come up");
  const bool saved = state.range(0) == 1;
  auto& ws = desk.ws;
  std::uint64_t id = 1;
  if (saved) {
    // Written through the desktop and left to settle.
    ws.write(asio::buffer(call_text(id, "get_app_settings", nlohmann::json::object())));
    // The whole record is fetched, extended and sent back, so the other settings keep their
    // values. Indexing or appending to a missing entry creates it, so neither list has to exist
    // beforehand.
    auto record = answer_of(ws, id++)["payload"];
    for (int i = 0; i < 24; ++i)
      record["workspaceAliases"]["/home/user/src/project-" + std::to_string(i) + "/checkout"] = "项目 " + std::to_string(i);
    for (int i = 0; i < 10; ++i) record["archivedWorkspaces"].push_back("/home/user/old/workspace-" + std::to_string(i));
    ws.write(asio::buffer(call_text(id, "update_app_settings", {{"settings", record}})));
    (void)answer_of(ws, id++);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ws.write(asio::buffer(call_text(id, "get_app_settings", nlohmann::json::object())));
  // Taken after the save, so it is the size of the answer that the rounds will fetch. It counts
  // the payload written out again, without the frame around it.
  auto answer_bytes = answer_of(ws, id++)["payload"].dump().size();
  MeasuredChannel measured(desk.rt);
  if (!measured.up()) return state.SkipWithError("the measured channel did not open");
  std::vector<double> settings_rate, version_rate, settings_latency, version_latency;
  bool ended = false;
  // Rates are kept per round for the median and the pairing, while latencies of all rounds go into
  // one pool.
  auto take = [&ended](RateRound r, std::vector<double>& rates, std::vector<double>& latency) {
    ended = ended || r.ended;
    rates.push_back(r.per_second);
    latency.insert(latency.end(), r.latency_ms.begin(), r.latency_ms.end());
  };
  for (auto _ : state) {
    for (int round = 0; round < 5 && !ended; ++round) {
      take(calls_per_second(measured, "host_app_version", 20000, 64, id), version_rate, version_latency);
      take(calls_per_second(measured, "get_app_settings", 20000, 64, id), settings_rate, settings_latency);
    }
  }
  // This test must stay ahead of the figures: a round that ended has a rate of 0, which could
  // become a divisor below.
  if (ended) return state.SkipWithError("the measured channel ended or sent a frame no page takes");
  double s = bench_common::median(settings_rate), v = bench_common::median(version_rate);
  state.counters["get_app_settings_per_s"] = s;
  state.counters["host_app_version_per_s"] = v;
  state.counters["ratio_settings_over_version"] = s / v;
  // Five rounds of 20,000 calls give 100,000 latencies, so about 1,000 calls were slower than this
  // figure.
  state.counters["get_app_settings_p99_ms"] = bench_common::quantile(settings_latency, 0.99);
  state.counters["host_app_version_p99_ms"] = bench_common::quantile(version_latency, 0.99);
  state.counters["settings_answer_bytes"] = double(answer_bytes);
  // How far the host moves the baseline between rounds, and the ratio of each
  // round beside the version round just before it.
  std::vector<double> paired;
  for (std::size_t i = 0; i < settings_rate.size() && i < version_rate.size(); ++i)
    paired.push_back(settings_rate[i] / version_rate[i]);
  // Reading through min_element needs a list that is not empty; the single iteration has filled it
  // with five rounds by now.
  state.counters["host_app_version_min_per_s"] = *std::min_element(version_rate.begin(), version_rate.end());
  state.counters["host_app_version_max_per_s"] = *std::max_element(version_rate.begin(), version_rate.end());
  state.counters["ratio_paired_rounds_median"] = bench_common::median(paired);
  state.counters["ratio_paired_rounds_min"] = *std::min_element(paired.begin(), paired.end());
  state.counters["settings_json_present"] = double(fs::exists(desk.home / ".orvane-desk" / "settings.json"));
  state.SetLabel(saved ? "after one save" : "never saved");
  // The load stays 0 in the printed line if the system cannot supply it.
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  auto [lo, hi] = std::minmax_element(paired.begin(), paired.end());
  std::fprintf(stderr,
               "get_app_settings beside host_app_version, 64 in flight, %s: %.0f calls/s beside %.0f, ratio %.3f "
               "(rounds %.3f-%.3f of %zu); load %.1f\n",
               saved ? "after one save" : "never saved", s, v, s / v, *lo, *hi, paired.size(), load[0]);
}
// The rounds are counted inside the body, so one iteration is the whole measurement. Each argument
// starts its own desktop, so the home of the second run has no settings left from the first.
BENCHMARK(BM_BridgeSettingsBesideVersion)->Arg(1)->Arg(0)->ArgName("saved")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Round trips per second: one call at a time on each socket, `sockets` of them in parallel.
double round_trips_per_second(std::vector<WsStream*> sockets, int per_socket) {
  auto start = RateClock::now();
  std::vector<std::thread> threads;
  for (auto* ws : sockets)
    threads.emplace_back([ws, per_socket] {
      // Ids start at 1 again on each socket and in each round. That is unambiguous because a
      // socket sends its next call only after the previous answer was read.
      for (int i = 1; i <= per_socket; ++i) {
        ws->write(asio::buffer(call_text(std::uint64_t(i), "clipboard_file_paths", nullptr)));
        (void)answer_of(*ws, std::uint64_t(i));
      }
    });
  for (auto& t : threads) t.join();
  // The time runs until the slowest thread has finished and includes starting the threads. Eight
  // sockets with 500 calls count as 4,000 round trips.
  return double(per_socket) * double(sockets.size()) / std::chrono::duration<double>(RateClock::now() - start).count();
}

void BM_RemoteRoundTripsBesideTheBridge(benchmark::State& state) {
  RunningDesk desk;
  if (!desk.up) return state.SkipWithError("the desktop did not come up");
  std::uint64_t id = 1;
  desk.ws.write(asio::buffer(call_text(id, "web_access_start", nlohmann::json::object())));
  // The answer supplies both the port and the token that the remote sockets need, so anything but
  // an object ends the benchmark here.
  auto web = answer_of(desk.ws, id++)["payload"];
  if (!web.is_object()) return state.SkipWithError("web access did not start");
  std::uint16_t port = web["port"];
  std::vector<std::unique_ptr<WsStream>> remote;
  for (int i = 0; i < 8; ++i) {
    auto ws = std::make_unique<WsStream>(desk.io);
    beast::get_lowest_layer(*ws).connect({asio::ip::make_address("127.0.0.1"), port});
    ws->handshake("127.0.0.1:" + std::to_string(port), "/ws?token=" + web["token"].get<std::string>());
    // The first frame the server sends is read before the rounds, so that it does not fall into a
    // timed one.
    beast::flat_buffer hello;
    ws->read(hello);
    remote.push_back(std::move(ws));
  }
  // These are plain pointers into remote, which owns the sockets and must neither shrink nor go
  // away while they are used.
  std::vector<WsStream*> eight;
  for (auto& ws : remote) eight.push_back(ws.get());
  // The same calls pipelined, 64 in flight on one socket of each, read by one client.
  MeasuredChannel bridge_pipe(desk.rt);
  MeasuredChannel ws_pipe(port, "127.0.0.1", "/ws?token=" + web["token"].get<std::string>());
  if (!bridge_pipe.up() || !ws_pipe.up()) return state.SkipWithError("a pipelined channel did not open");
  std::vector<double> one_rate, eight_rate, bridge_rate, bridge_64, ws_64;
  bool ended = false;
  for (auto _ : state) {
    for (int round = 0; round < 5 && !ended; ++round) {
      // The three sides and the two pipelined channels take turns within a round, so a slow spell
      // of the host does not fall on one side alone.
      bridge_rate.push_back(round_trips_per_second({&desk.ws}, 2000));
      one_rate.push_back(round_trips_per_second({eight[0]}, 2000));
      eight_rate.push_back(round_trips_per_second(eight, 500));
      // The pairs hold pointers, so the loop uses the channels themselves and appends to the lists
      // declared above. Both channels draw on the same id counter.
      for (auto [channel, rates] : {std::pair{&bridge_pipe, &bridge_64}, std::pair{&ws_pipe, &ws_64}}) {
        auto r = calls_per_second(*channel, "clipboard_file_paths", 20000, 64, id);
        ended = ended || r.ended;
        rates->push_back(r.per_second);
      }
    }
  }
  if (ended) return state.SkipWithError("a pipelined channel ended or sent a frame no page takes");
  double b = bench_common::median(bridge_rate), o = bench_common::median(one_rate), e = bench_common::median(eight_rate);
  state.counters["bridge_per_s"] = b;
  state.counters["ws_one_socket_per_s"] = o;
  state.counters["ws_eight_sockets_per_s"] = e;
  // Below 1 means that a remote round trip is slower than one on the window's channel: 8,000
  // beside 10,000 per second gives 0.8.
  state.counters["ratio_one_socket_over_bridge"] = o / b;
  double b64 = bench_common::median(bridge_64), w64 = bench_common::median(ws_64);
  state.counters["bridge_64_in_flight_per_s"] = b64;
  state.counters["ws_64_in_flight_per_s"] = w64;
  state.counters["ratio_ws_over_bridge_64_in_flight"] = w64 / b64;
}
BENCHMARK(BM_RemoteRoundTripsBesideTheBridge)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
