// Round trips of a trivial command over one command channel of the bridge.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

void BM_ShellRoundTrip(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("orvane-bench-shell-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  shell::Options o;
  o.home = dir;
  o.app_home = dir;
  o.print_url = false;
  o.write_runtime_file = false;
  auto bridge = *shell::Bridge::start(o);
  platform::WindowSpec main;
  main.label = "main";
  (void)bridge->create(main);
  bridge->set_command_handler([](dispatch::Invocation inv, dispatch::Responder r) {
    r(std::move(inv.args));
    return true;
  });
  std::thread loop([&] { bridge->run(); });

  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), bridge->port()});
  beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
  ws.handshake("localhost:" + std::to_string(bridge->port()), "/ipc?label=main&token=" + bridge->token());
  beast::flat_buffer buf;
  ws.read(buf);  // hello
  buf.consume(buf.size());
  ws.text(true);

  std::vector<double> latencies;
  const std::string frame = R"({"type":"invoke","id":1,"cmd":"host_app_version","args":{}})";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ws.write(asio::buffer(frame));
    ws.read(buf);
    buf.consume(buf.size());
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().close(ec);
  bridge->quit(0);
  loop.join();
  bridge->stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ShellRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace
