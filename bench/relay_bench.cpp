// The relay's frame reader with its base64 decode, and a large local answer
// streamed through the HTTP stream task into a queue the bench drains.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "common.hpp"
#include "relay/frames.hpp"
#include "relay/relay.hpp"
#include "relay/streams.hpp"

namespace {

void BM_RelayReadBodyFrame(benchmark::State& state) {
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 + 7);
  std::string text = R"({"t":"body","id":42,"b64":")" + relay::encode_b64(bytes) + "\"}";
  for (auto _ : state) {
    auto frame = relay::read_agent_frame(text);
    if (!frame || std::get<relay::agent::Body>(*frame).bytes.size() != bytes.size()) state.SkipWithError("bad frame");
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_RelayReadBodyFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RelayHttpStream64MiB(benchmark::State& state) {
  namespace basio = boost::asio;
  constexpr std::size_t kSize = 64u << 20;
  std::string payload(kSize, 'f');
  basio::io_context server_io;
  basio::ip::tcp::acceptor acceptor(server_io, {basio::ip::make_address_v4("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      basio::ip::tcp::socket s(server_io);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec || stop) return;
      char buf[4096];
      s.read_some(basio::buffer(buf), ec);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\nConnection: close\r\n\r\n";
      basio::write(s, basio::buffer(head), ec);
      basio::write(s, basio::buffer(payload), ec);
    }
  });
  basio::io_context io{1};
  auto guard = basio::make_work_guard(io);
  std::thread net([&] { io.run(); });
  auto client = relay::make_http_client(io);
  long rss_before = bench_common::status_kib("VmRSS:");
  long peak_frames = 0;
  for (auto _ : state) {
    auto out = std::make_shared<relay::Outbound>(relay::kOutboundCapacity);
    relay::run_http_stream(1, {"GET", "/file", {}, ""}, port, out, client);
    std::size_t got = 0;
    while (auto item = out->pop_wait(std::chrono::seconds(30))) {
      peak_frames = std::max<long>(peak_frames, long(out->size()) + 1);
      if (item->text.starts_with(R"({"t":"data")")) got += (item->text.size() - 40) / 4 * 3;
      if (item->text.starts_with(R"({"t":"close")") || item->text.starts_with(R"({"t":"error")")) break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
  state.counters["peak_rss_growth_MiB"] = double(bench_common::peak_rss_kib() - rss_before) / 1024.0;
  state.counters["queue_bound_MiB"] = double(relay::kOutboundCapacity) * 87.5 / 1024.0;
  state.counters["peak_frames_queued"] = double(peak_frames);
  stop = true;
  { basio::ip::tcp::socket poke(server_io); boost::system::error_code ec; poke.connect(acceptor.local_endpoint(), ec); }
  server.join();
  guard.reset();
  io.stop();
  net.join();
}
BENCHMARK(BM_RelayHttpStream64MiB)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
