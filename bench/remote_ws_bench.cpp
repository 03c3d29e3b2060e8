// Remote sessions on /ws of the in-process web server. Fan-out: 8 sessions
// read while the engine sink flushes 60 batches of 64 KiB a second for 30 s
// (ORVANE_FANOUT_SECONDS shortens it); the time from the flush to each
// session's receipt, median and 99th percentile, and the resident memory. A
// stalled reader: 100,000 events with one session not reading, the other
// reading all of them (the source paced by it); the resident memory before,
// during and after.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "core/event_sink.hpp"
#include "web_bench_server.hpp"

namespace {

namespace rbeast = boost::beast;
namespace rasio = boost::asio;
using RemoteClock = std::chrono::steady_clock;
using RemoteWs = rbeast::websocket::stream<rbeast::tcp_stream>;

// A direct session with its hello read.
std::unique_ptr<RemoteWs> remote_open(rasio::io_context& io, const web::WebAccessInfo& info) {
  auto ws = std::make_unique<RemoteWs>(io);
  rbeast::get_lowest_layer(*ws).connect({rasio::ip::make_address("127.0.0.1"), info.port});
  ws->read_message_max(64u << 20);
  ws->handshake("127.0.0.1:" + std::to_string(info.port), "/ws?token=" + info.token);
  rbeast::flat_buffer hello;
  ws->read(hello);
  return ws;
}

// The number after `"seq":` in a frame's text; -1 when absent.
long remote_seq(std::string_view text) {
  auto at = text.find("\"seq\":");
  if (at == std::string_view::npos) return -1;
  return std::strtol(text.data() + at + 6, nullptr, 10);
}

// Reads event frames up to the one numbered `last`: how many came, and how
// often the numbers jumped.
struct RemoteOrder {
  int received = 0;
  int gaps = 0;
};
RemoteOrder remote_read_to(RemoteWs& ws, long last, std::atomic<long>* seen = nullptr) {
  RemoteOrder order;
  long prev = -1;
  while (prev < last) {
    rbeast::flat_buffer b;
    ws.read(b);
    long seq = remote_seq(rbeast::buffers_to_string(b.data()));
    if (seq < 0) continue;
    if (seq != prev + 1) ++order.gaps;
    prev = seq;
    ++order.received;
    if (seen) seen->store(seq);
  }
  return order;
}

void BM_RemoteFanOutWhileTheEngineSinkFlushes(benchmark::State& state) {
  bench_common::WebBenchServer server;
  int seconds = 30;
  if (auto* env = std::getenv("ORVANE_FANOUT_SECONDS")) seconds = std::max(1, std::atoi(env));
  constexpr int kSessions = 8, kRate = 60;
  const int batches = seconds * kRate;
  rasio::io_context io;
  std::vector<std::unique_ptr<RemoteWs>> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(remote_open(io, server.info));
  std::vector<std::atomic<std::int64_t>> flushed_ns(batches);
  std::mutex mu;
  std::vector<double> latencies;
  long rss_before = bench_common::status_kib("VmRSS:");
  for (auto _ : state) {
    std::vector<std::thread> readers;
    for (auto& ws : sessions)
      readers.emplace_back([&, ws = ws.get()] {
        std::vector<double> mine;
        for (;;) {
          rbeast::flat_buffer b;
          rbeast::error_code ec;
          ws->read(b, ec);
          if (ec) break;
          auto now = RemoteClock::now().time_since_epoch().count();
          auto text = rbeast::buffers_to_string(b.data());
          long seq = remote_seq(text);
          if (seq < 0 || seq >= batches) continue;
          mine.push_back(double(now - flushed_ns[seq].load()) / 1e6);
          if (seq == batches - 1) break;
        }
        std::lock_guard lock(mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    const std::string pad(64 * 1024 - 32, 'p');
    auto start = RemoteClock::now();
    for (int i = 0; i < batches; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kRate));
      server.state->engine_sink->push_serialized(R"({"seq":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}");
      flushed_ns[i] = RemoteClock::now().time_since_epoch().count();
      server.state->engine_sink->flush_now();
    }
    for (auto& t : readers) t.join();
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[std::size_t(q * double(latencies.size() - 1))]; };
  state.counters["received"] = double(latencies.size());
  state.counters["expected"] = double(batches) * kSessions;
  state.counters["latency_median_ms"] = at(0.5);
  state.counters["latency_p99_ms"] = at(0.99);
  state.counters["rss_kib"] = double(bench_common::status_kib("VmRSS:"));
  state.counters["rss_growth_kib"] = double(bench_common::status_kib("VmRSS:") - rss_before);
}
BENCHMARK(BM_RemoteFanOutWhileTheEngineSinkFlushes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_RemoteStalledReaderOver100kEvents(benchmark::State& state) {
  bench_common::WebBenchServer server;
  rasio::io_context io;
  auto reader = remote_open(io, server.info);
  auto stalled = remote_open(io, server.info);
  constexpr int kEvents = 100'000;
  const std::string pad(1024, 'e');
  long rss_before = bench_common::status_kib("VmRSS:");
  long peak_during = 0;
  int received = 0, gaps = 0;
  for (auto _ : state) {
    // Paced by the reader that keeps up, as a real source is paced: it stays
    // within the ring, the stalled one falls out of it.
    std::atomic<long> seen{-1};
    std::thread emit([&] {
      for (int i = 0; i < kEvents; ++i) {
        while (i - seen.load() > 256) std::this_thread::yield();
        server.state->emitter->emit("engine://event", R"([{"seq":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}]");
        if (i % 10'000 == 0) peak_during = std::max(peak_during, bench_common::status_kib("VmRSS:"));
      }
    });
    auto order = remote_read_to(*reader, kEvents - 1, &seen);
    received = order.received;
    gaps = order.gaps;
    emit.join();
  }
  // The stalled one reads now: what it gets is in order after a skip.
  int skips = remote_read_to(*stalled, kEvents - 1).gaps;
  state.counters["reader_received"] = received;
  state.counters["reader_gaps"] = gaps;
  state.counters["stalled_skips"] = skips;
  state.counters["rss_before_kib"] = double(rss_before);
  state.counters["rss_peak_during_kib"] = double(peak_during);
  state.counters["rss_after_kib"] = double(bench_common::status_kib("VmRSS:"));
}
BENCHMARK(BM_RemoteStalledReaderOver100kEvents)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
