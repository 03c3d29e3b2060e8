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
    std::vector<std::string> env_s{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                   "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                   "XDG_DATA_HOME=" + (home / ".local/share").string()};
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = ORVANE_DESK_EXE;
    std::vector<char*> argv{exe.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);

    nlohmann::json rt;
    for (int i = 0; i < 20000; ++i) {
      std::ifstream in(home / ".orvane-desk" / "shell-bridge.json");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      rt = nlohmann::json::parse(text, nullptr, false);
      if (rt.is_object() && rt.contains("token")) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!rt.is_object() || !rt.contains("token")) {
      state.SkipWithError("the desktop did not come up");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    std::uint16_t port = rt["port"];
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("localhost:" + std::to_string(port), "/ipc?label=main&token=" + rt["token"].get<std::string>());
    beast::flat_buffer hello;
    ws.read(hello);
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
