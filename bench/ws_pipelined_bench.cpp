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
#include "support/raw_channel.hpp"

namespace {

using PipeClock = std::chrono::steady_clock;

// One WebSocket of the desktop's, read the way a page's socket reader takes
// frames: whatever one receive brings, each frame taken apart where it lies.
// Calls go out one masked frame a call, as a page's socket sends them.
class PipelinedClient {
 public:
  PipelinedClient(std::uint16_t port, const std::string& host, const std::string& target) : raw_(port) {
    up_ = raw_.connected() && raw_.upgrade(host, target);
    // Nagle's rule on, as on a browser's socket: calls written while one is
    // unanswered by the peer's stack go out together.
    int off = 0;
    ::setsockopt(raw_.fd(), IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
    auto held = raw_.take_buffered();
    if (held.size() > in_.size()) in_.resize(held.size());
    std::memcpy(in_.data(), held.data(), held.size());
    end_ = held.size();
    // The hello comes first.
    auto hello = next_text();
    up_ = up_ && hello && hello->find(R"("type":"hello")") != std::string_view::npos;
  }
  bool up() const { return up_; }
  void call(std::uint64_t id, const std::string& cmd) {
    raw_.send_raw(testing_support::RawChannel::frame_bytes(
        1, R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":{}})"));
  }
  // The next text message, valid until the next read; none when the channel ends.
  std::optional<std::string_view> next_text() {
    for (;;) {
      std::size_t avail = end_ - begin_;
      if (auto h = testing_support::RawChannel::frame_head({in_.data() + begin_, avail})) {
        if (h->masked || !h->fin) return std::nullopt;
        if (avail >= h->head + h->length) {
          std::string_view payload(in_.data() + begin_ + h->head, std::size_t(h->length));
          begin_ += h->head + std::size_t(h->length);
          if (h->opcode == 8) return std::nullopt;
          if (h->opcode != 1) continue;
          return payload;
        }
        if (h->head + h->length > in_.size()) in_.resize(std::size_t(h->head + h->length));
      }
      std::memmove(in_.data(), in_.data() + begin_, avail);
      begin_ = 0;
      end_ = avail;
      auto n = ::recv(raw_.fd(), in_.data() + end_, in_.size() - end_, 0);
      if (n <= 0) return std::nullopt;
      end_ += std::size_t(n);
    }
  }

 private:
  testing_support::RawChannel raw_;
  bool up_ = false;
  std::vector<char> in_ = std::vector<char>(1u << 20);
  std::size_t begin_ = 0, end_ = 0;
};

struct PipelinedRound {
  double per_second = 0;
  bool ended = false;  // the channel ended, or an answer came twice or not at all
};

// Calls per second with `depth` in flight; each id must be answered once.
PipelinedRound pipelined_rate(PipelinedClient& ch, const std::string& cmd, int total, int depth,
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
  std::uint16_t bridge_port = desk.rt["port"], ws_port = web["port"];
  PipelinedClient bridge(bridge_port, "localhost:" + std::to_string(bridge_port),
                         "/ipc?label=main&token=" + desk.rt["token"].get<std::string>());
  PipelinedClient remote(ws_port, "127.0.0.1:" + std::to_string(ws_port),
                         "/ws?token=" + web["token"].get<std::string>());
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
