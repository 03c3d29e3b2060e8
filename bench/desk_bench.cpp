// From exec of orvane-desk with an empty home to the first answered command.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "desk_channel.hpp"
#include "desk_launch.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;

void BM_ExecToFirstAnswer(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    auto home = fs::temp_directory_path() / ("orvane-desk-bench-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(round++));
    fs::remove_all(home);
    fs::create_directories(home);
    pid_t pid = bench_desk::spawn(home);

    auto rt = bench_desk::wait_runtime_file(home, 20000);
    if (!bench_desk::is_up(rt)) {
      state.SkipWithError("the desktop did not come up");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    bench_desk::open_channel(ws, rt);
    ws.write(asio::buffer(std::string(R"({"type":"invoke","id":1,"cmd":"host_app_version","args":{}})")));
    beast::flat_buffer answer;
    ws.read(answer);
    state.PauseTiming();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(home);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExecToFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
