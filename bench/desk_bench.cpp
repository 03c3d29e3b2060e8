// From exec of orvane-desk with an empty home to the first answered command,
// beside a bare /bin/true started the same way in the same rounds (aim: the
// first answer within 30 ms of it), and the program's memory once it is idle
// after start-up.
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
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "desk_channel.hpp"
#include "desk_launch.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;

double bare_true_ms() {
  auto start = std::chrono::steady_clock::now();
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, arg0, nullptr, nullptr, argv, envp) != 0) return -1;
  ::waitpid(pid, nullptr, 0);
  return bench_common::ms_since(start);
}

// A figure of another process's /proc status in its own unit (kB or a count).
long proc_status(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

// Shared libraries mapped into the process (the program itself not counted).
long mapped_libraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  for (std::string line; std::getline(in, line);) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    auto path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  return long(libs.size());
}

void BM_ExecToFirstAnswer(benchmark::State& state) {
  int round = 0;
  std::vector<double> desk_ms, true_ms, idle_rss_kib, libs, threads;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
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
    desk_ms.push_back(bench_common::ms_since(start));
    state.PauseTiming();
    true_ms.push_back(bare_true_ms());
    // Idle: what start-up left waiting (the database, the scan) has had time to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    idle_rss_kib.push_back(double(proc_status(pid, "VmRSS:")));
    threads.push_back(double(proc_status(pid, "Threads:")));
    libs.push_back(double(mapped_libraries(pid)));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(home);
    state.ResumeTiming();
  }
  double d = bench_common::median(desk_ms), t = bench_common::median(true_ms);
  state.counters["first_answer_median_ms"] = d;
  state.counters["bin_true_median_ms"] = t;
  // The aim: at most 30.
  state.counters["difference_ms"] = d - t;
  state.counters["ratio_to_bin_true"] = t > 0 ? d / t : 0;
  state.counters["idle_vmrss_mb"] = bench_common::median(idle_rss_kib) / 1024.0;
  state.counters["idle_threads"] = bench_common::median(threads);
  state.counters["mapped_libraries"] = bench_common::median(libs);
}
BENCHMARK(BM_ExecToFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();

}  // namespace
