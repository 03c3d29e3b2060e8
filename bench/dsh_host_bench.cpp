// The DSH host client against the scripted host (built with the tests, at
// <build>/peers/fake_dsh), and the output watcher over a large output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "dsh_fake.hpp"
#include "dsh_host/credentials.hpp"
#include "dsh_host/manager.hpp"
#include "dsh_host/output.hpp"
#include "dsh_host/rpc.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "settings/app_settings.hpp"
#include "util/utf8.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;

using dsh_bench::build_dir;
using dsh_bench::Fake;
using dsh_bench::Scratch;

// Sorts the caller's samples in place and picks by index, without interpolation: 2000 samples give
// us[1000] as the median and us[1980] as the 99th percentile. The early return for no samples
// keeps both indexes in range.
void report_median(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// Round trips against a fresh fake host; `call` answers an error text or none.
template <class Call>
void round_trips(benchmark::State& state, Call call) {
  // Must come before the fake: locals are destroyed in reverse, so the host is killed and waited
  // for before its folder is removed.
  Scratch scratch;
  Fake fake;
  if (!fake.start()) {
    state.SkipWithError("fake_dsh not built (build the tests first)");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::optional<std::string> failed = call(fake.origin);
    // The clock is read before the result is looked at, so error handling stays out of the sample.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (failed) {
      state.SkipWithError(failed->c_str());
      break;
    }
  }
  report_median(state, us);
}

// One settings/describe round trip through the pooled loopback client.
void BM_DshRpcPooled(benchmark::State& state) {
  round_trips(state, [](const std::string& origin) -> std::optional<std::string> {
    auto r = dsh_host::rpc(origin, "settings/describe", dsh_host::json::object());
    if (!r) return r.error();
    return std::nullopt;
  });
}
BENCHMARK(BM_DshRpcPooled)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The same exchange with a fresh connection each time (no pool).
void BM_DshRpcFreshConnection(benchmark::State& state) {
  round_trips(state, [](const std::string& origin) -> std::optional<std::string> {
    http::Request req;
    req.method = "POST";
    req.url = origin + "/api/settings/describe";
    req.connect_timeout = std::chrono::milliseconds(800);
    req.total_timeout = std::chrono::milliseconds(3000);
    // Keeps proxy settings in the environment from rerouting a loopback request.
    req.use_proxy_env = false;
    req.headers = {{"Content-Type", "application/json"}, {"Expect", ""}};
    req.body = dsh_host::request_envelope(util::new_uuid(), "settings/describe", dsh_host::json::object());
    // Only a missing response counts as failure; the status of an answer is not looked at.
    if (!http::perform(req).response) return "exchange failed";
    return std::nullopt;
  });
}
BENCHMARK(BM_DshRpcFreshConnection)->Unit(benchmark::kMicrosecond)->Iterations(2000);

using bench_common::peak_rss_kib;
// 200 MB of output lines through one watcher into a rotating log.
void BM_DshWatcher200MB(benchmark::State& state) {
  Scratch scratch;
  constexpr std::size_t kTotal = 200ull * 1000 * 1000;
  // One line is 123 bytes, so the block stops growing at 533 lines, 65559 bytes. It always ends on
  // a whole line.
  std::string line = "2026-12-15T23:59:59Z info agent step " + std::string(80, 'x') + " done\n";
  std::string block;
  while (block.size() < 64 * 1024) block += line;
  for (auto _ : state) {
    auto before = peak_rss_kib();
    int fds[2];
    // Close-on-exec keeps the write end out of spawned programs; a copy held there would delay the
    // reader's end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    auto tail = std::make_shared<dsh_host::OutputTail>();
    auto token = std::make_shared<dsh_host::LaunchTokenState>("http://127.0.0.1:1");
    auto log = dsh_host::open_log_sink();
    auto t0 = std::chrono::steady_clock::now();
    // The reader has to run before the first write, since a pipe holds little and a write blocks
    // once it is full. The thread keeps its own copies of the shared pointers.
    std::thread reader(dsh_host::read_host_output, fds[0], tail, token, log);
    std::size_t sent = 0;
    while (sent < kTotal) {
      std::string_view rest = block;
      while (!rest.empty()) {
        auto n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;
        // A write may take only part of the block; the rest goes out in the next pass.
        rest.remove_prefix(std::size_t(n));
      }
      // Counted in whole blocks, so the total passes the target slightly: 3051 blocks make
      // 200020509 bytes.
      sent += block.size();
    }
    ::close(fds[1]);
    // Closing the write end first is what gives the reader its end of input. Joining before the
    // clock is read makes the rate cover the draining too, not just the writes.
    reader.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::uintmax_t folder = 0;
    for (auto& e : fs::directory_iterator(dsh_host::log_dir())) folder += e.file_size();
    state.counters["MB_per_s"] = double(sent) / 1e6 / secs;
    // Growth of a high-water mark: if earlier work in the process already peaked higher, this
    // reads low or zero.
    state.counters["peak_rss_growth_KiB"] = double(peak_rss_kib() - before);
    state.counters["log_folder_bytes"] = double(folder);
  }
}
BENCHMARK(BM_DshWatcher200MB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// ------------------------------------------------------------ host manager

namespace {

settings::AppSettings settings_for(const std::string& origin) {
  auto s = settings::default_app_settings();
  s.dsh_port = std::uint16_t(std::stoi(origin.substr(origin.rfind(':') + 1)));
  return s;
}

// start_host when a host already answers: one probe, nothing spawned.
void BM_DshStartAdopting(benchmark::State& state) {
  // One state serves all the iterations, so it lives outside the lambda and is captured by
  // reference.
  dsh_host::DshHostState host;
  round_trips(state, [&host](const std::string& origin) -> std::optional<std::string> {
    if (auto r = dsh_host::start_host(host, settings_for(origin)); !r) return r.error();
    return std::nullopt;
  });
}
BENCHMARK(BM_DshStartAdopting)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// The readiness probe of a port nothing listens on.
void BM_DshProbeClosedPort(benchmark::State& state) {
  // Binding with port 0 lets the kernel pick a free port, getsockname reads it back, and closing
  // the socket leaves it with no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = dsh_host::describe_host(origin);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // Success is the failure here: nothing holds the port after the close, so another process
    // could have taken it.
    if (r) {
      state.SkipWithError("something answers on the closed port");
      break;
    }
  }
  report_median(state, us);
}
BENCHMARK(BM_DshProbeClosedPort)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// From a start on a free port to the spawned host answering and stored, the
// fake printing its token at once; the host is stopped between rounds.
void BM_DshStartSpawning(benchmark::State& state) {
  // Declared before the host state, so the locations are set before any start and the folder
  // outlives the state.
  Scratch scratch;
  const char* named = std::getenv("ORVANE_FAKE_DSH");
  fs::path program = named && *named ? fs::path(named) : build_dir() / "peers" / "fake_dsh";
  if (!fs::exists(program)) {
    state.SkipWithError("fake_dsh not built (build the tests first)");
    return;
  }
  dsh_host::DshHostState host;
  host.timing.poll = std::chrono::milliseconds(250);
  std::vector<double> us;
  for (auto _ : state) {
    // Each round asks the kernel for a free port again, so that start_host finds no host to adopt
    // and has to spawn one.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    auto s = settings::default_app_settings();
    s.dsh_port = ntohs(a.sin_port);
    // Makes the manager launch the scripted host as its program.
    s.extra["dshBin"] = util::strict_json::Value::of_string(program.string());
    auto t0 = std::chrono::steady_clock::now();
    auto r = dsh_host::start_host(host, s);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // A successful start is not enough: the state must also hold a managed origin.
    if (!r || !dsh_host::managed_origin(host)) {
      state.SkipWithError(r ? "not stored" : r.error().c_str());
      break;
    }
    // Stopping the child stays out of the benchmark's own time; the samples in us end before it
    // anyway. Without the stop, the next round would begin with a host still held in the state.
    state.PauseTiming();
    dsh_host::take_and_drop_host_child(host);
    state.ResumeTiming();
  }
  // With 20 samples the median is us[10], and the 99th percentile is us[19], the slowest start.
  report_median(state, us);
}
BENCHMARK(BM_DshStartSpawning)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
