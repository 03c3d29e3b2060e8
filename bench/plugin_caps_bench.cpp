// A granted program writing 200 MB through plugin_exec_run's capture, beside
// the same program writing to /dev/null; the plugin_exec_run command of
// /bin/true through the dispatcher beside a plain fork and exec of it; and 1,000 plugin HTTP requests to a loopback
// keep-alive server, their median.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "platform/env.hpp"
#include "plugin_caps/exec.hpp"
#include "plugin_caps/http.hpp"
#include "tool_run.hpp"

namespace {

// A private HOME with one plugin granted the writer, /bin/true and every
// loopback port, under the build tree: the search path of programs is worked out once
// per process and refuses nothing there, so one home serves every run and
// every repetition of this process.
const bench_common::BenchDir& plugin_home() {
  static const bench_common::BenchDir dir(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "scratch",
                                          "orvane-plugin-caps-bench");
  static const bool made = [] {
    bench_common::put(dir.path / ".local/bin/writer", "#!/bin/sh\nexec head -c 209715200 /dev/zero\n");
    std::filesystem::permissions(dir.path / ".local/bin/writer", std::filesystem::perms::owner_all);
    bench_common::put(dir.path / ".orvane-desk/plugins.json",
                      R"({"plugins":{"bench.caps":{"version":"1.0.0","enabled":true,"source":"local",)"
                      R"("permissions":["exec:writer","exec:true","network:127.0.0.1"],)"
                      R"("quarantined":false,"lastError":null,"installedAt":1}}})");
    return true;
  }();
  (void)made;
  platform::env::set("HOME", dir.path.string());
  return dir;
}

void BM_PluginExecRun200MB(benchmark::State& state) {
  const auto& dir = plugin_home();
  double ours_s = 0, tool_s = 0;
  long growth = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = bench_common::status_kib("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    auto r = plugin_caps::exec_run({"bench.caps", "writer", {}, std::nullopt}, 300'000);
    ours_s += bench_tool::seconds_since(start);
    growth = std::max(growth, bench_common::status_kib("VmHWM:") - before);
    if (!r || r->stdout_text.size() != plugin_caps::kCaptureLimit) {
      state.SkipWithError(r ? "short capture" : r.error().c_str());
      break;  // no timing call may follow a skip
    }
    state.PauseTiming();
    tool_s += bench_tool::run_tool({"sh", "-c", "head -c 209715200 /dev/zero > /dev/null"}, dir.path).seconds;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms"] = ours_s / n * 1000;
  state.counters["devnull_ms"] = tool_s / n * 1000;
  state.counters["ratio"] = tool_s > 0 ? ours_s / tool_s : 0;
  state.counters["rss_growth_kib"] = static_cast<double>(growth);
}
BENCHMARK(BM_PluginExecRun200MB)->Iterations(3)->Unit(benchmark::kMillisecond);

// The processes running on the machine now.
double processes_on_machine() {
  double n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] >= '0' && e->d_name[0] <= '9';
    ::closedir(d);
  }
  return n;
}

// Milliseconds of one fork, exec of /bin/true and wait, as a plain loop does it
// (-1 when the fork failed).
double fork_exec_true_ms() {
  auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execl("/bin/true", "/bin/true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::waitpid(pid, nullptr, 0);
  return bench_common::ms_since(start);
}

// The plugin_exec_run command of /bin/true through the dispatcher, as the
// plugin's page calls it, its answer awaited; "" or why it failed.
std::string plugin_exec_true_command(app::AppState& app_state) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<dispatch::Reply> got;
  dispatch::Caller caller;
  caller.kind = dispatch::Caller::Kind::PluginPage;
  caller.plugin_id = "bench.caps";
  dispatch::invoke(app_state,
                   {"plugin_exec_run", {{"pluginId", "bench.caps"}, {"bin", "true"}, {"args", nlohmann::json::array()},
                                        {"timeoutMs", 10'000}},
                    false, caller},
                   [&](dispatch::Reply r) {
                     std::lock_guard lock(m);
                     got = std::move(r);
                     cv.notify_one();
                   });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return got.has_value(); });
  if (!*got) return got->error().dump();
  if ((**got).value("code", nlohmann::json()) != 0) return "true did not answer 0: " + (**got).dump();
  return "";
}

// The plugin_exec_run command of /bin/true through the dispatcher, and a plain
// fork and exec of it, in alternating rounds of 100; the figures are the
// medians of single runs (a posix_spawn of it is printed beside). Its cost
// should not follow the number of processes on the machine, printed too.
void BM_PluginExecRunTrue(benchmark::State& state) {
  (void)plugin_home();
  app::AppState app_state;
  std::vector<double> ours, forked, spawned;
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      for (int i = 0; i < 100; ++i) forked.push_back(fork_exec_true_ms());
      for (int i = 0; i < 100; ++i) spawned.push_back(bench_common::spawn_true_ms());
      for (int i = 0; i < 100; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto failure = plugin_exec_true_command(app_state);
        ours.push_back(bench_common::ms_since(start));
        if (!failure.empty()) return state.SkipWithError(failure.c_str());
      }
    }
  }
  state.counters["plugin_exec_run_ms"] = bench_common::median(ours);
  state.counters["fork_exec_wait_ms"] = bench_common::median(forked);
  state.counters["ratio_to_fork_exec_wait"] = bench_common::median(ours) / bench_common::median(forked);
  state.counters["spawn_and_wait_ms"] = bench_common::median(spawned);
  state.counters["processes_on_machine"] = processes_on_machine();
}
BENCHMARK(BM_PluginExecRunTrue)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keep-alive answers of a fixed small body, one connection at a time.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // The client's pool keeps its connection open: end it from this side.
    if (int c = client_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void loop() {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      client_ = c;
      std::string pending;
      char buf[4096];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
          pending.erase(0, end + 4);
          if (::write(c, reply.data(), reply.size()) < 0) break;
        }
      }
      client_ = -1;
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> client_{-1};
  std::thread thread_;
};

void BM_PluginHttpRoundTrips(benchmark::State& state) {
  KeepAliveServer server;
  (void)plugin_home();
  const std::string url = fmt::format("http://127.0.0.1:{}/x", server.port());
  std::vector<double> each;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto r = plugin_caps::http_request({"bench.caps", "GET", url, {}, std::nullopt});
      each.push_back(bench_common::ms_since(start));
      if (!r || r->status != 200) {
        state.SkipWithError(r ? "bad status" : r.error().c_str());
        break;
      }
    }
  }
  state.counters["median_ms"] = bench_common::median(each);
}
BENCHMARK(BM_PluginHttpRoundTrips)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
