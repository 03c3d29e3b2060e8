// memory_list round trips, one at a time, over a remote session on /ws and
// over the desktop's own command channel of the same running program: round
// trips per second on each, and the ratio remote/bridge.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "desk_channel.hpp"
#include "desk_launch.hpp"

namespace remote_rows_bench {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;
using Stream = beast::websocket::stream<beast::tcp_stream>;

// The request for one command with empty arguments. The id comes back in the response, which is
// how the caller finds its answer.
std::string invoke_text(std::uint64_t id, const std::string& cmd) {
  return nlohmann::json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", nlohmann::json::object()}}.dump();
}

// Reads until the response with this id comes and drops everything else, such as events or text
// that doesn't parse as an object. It has no time limit; a closed socket makes read() throw.
nlohmann::json response_of(Stream& ws, std::uint64_t id) {
  for (;;) {
    beast::flat_buffer b;
    ws.read(b);
    auto v = nlohmann::json::parse(beast::buffers_to_string(b.data()), nullptr, false);
    if (v.is_object() && v.value("type", "") == "response" && v.value("id", std::uint64_t(0)) == id) return v;
  }
}

// Round trips per second of `total` calls, each sent once the previous answered.
double round_trips(Stream& ws, const std::string& cmd, int total, std::uint64_t& id) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < total; ++i) {
    // The id is the caller's and is raised for every call on either channel, so no two requests
    // share one.
    ws.write(asio::buffer(invoke_text(++id, cmd)));
    // One refused call makes the whole rate 0, so a failure can't pass for a fast run.
    if (!response_of(ws, id).value("ok", false)) return 0;
  }
  // 1000 calls in half a second give 2000 per second.
  return total / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RemoteMemoryListBesideBridge(benchmark::State& state) {
  fs::path home = fs::temp_directory_path() / ("orvane-remote-rows-bench-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  pid_t pid = bench_desk::spawn(home);
  // Ends the desktop and removes its home on every way out, early returns included. It is declared
  // before the sockets, so they are destroyed first. The process is waited for before its
  // directory is deleted, since it could still be writing there.
  struct Reap {
    pid_t pid;
    fs::path home;
    ~Reap() {
      // kill() treats 0 and -1 as whole groups of processes, so only a real pid may be passed on.
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
      std::error_code ec;
      fs::remove_all(home, ec);
    }
  } reap{pid, home};
  auto rt = bench_desk::wait_runtime_file(home, 20000);
  if (!bench_desk::is_up(rt)) return state.SkipWithError("the desktop did not come up");
  asio::io_context io;
  Stream bridge{io}, remote{io};
  bench_desk::open_channel(bridge, rt);
  std::uint64_t id = 0;
  // Web access is switched on over the desktop's own channel, whose answer carries the port and
  // token for the remote session.
  bridge.write(asio::buffer(invoke_text(++id, "web_access_start")));
  auto info = response_of(bridge, id);
  if (!info.value("ok", false)) return state.SkipWithError("web_access_start failed");
  std::uint16_t port = info["payload"]["port"];
  beast::get_lowest_layer(remote).connect({asio::ip::make_address("127.0.0.1"), port});
  remote.handshake("127.0.0.1:" + std::to_string(port),
                   "/ws?token=" + info["payload"]["token"].get<std::string>());
  {
    // The session's first message is read here, so it falls outside the timed calls.
    beast::flat_buffer hello;
    remote.read(hello);
  }
  constexpr int kCalls = 1000;
  double over_ws = 0, over_bridge = 0;
  for (auto _ : state) {
    // The two channels are measured one after the other, so they don't compete for the program.
    // The counters keep the last pass.
    over_ws = round_trips(remote, "memory_list", kCalls, id);
    over_bridge = round_trips(bridge, "memory_list", kCalls, id);
  }
  state.counters["ws_per_s"] = over_ws;
  state.counters["bridge_per_s"] = over_bridge;
  // 1500 calls per second against 2000 give 0.75; a failed bridge run gives 0 instead of a
  // division by zero.
  state.counters["ratio_ws_bridge"] = over_bridge > 0 ? over_ws / over_bridge : 0;
}
BENCHMARK(BM_RemoteMemoryListBesideBridge)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace remote_rows_bench
