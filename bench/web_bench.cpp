// The web access server under load: four concurrent 64 MiB /file reads (time
// and the desktop's own peak resident memory, beside Python's http.server
// sending the same files to the same client), one 1 MB /file read after
// another beside Python's server sending the same file, and GET "/" on 8
// keep-alive sockets, direct and as an approved relay device (requests per
// second).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "desk_channel.hpp"
#include "web_bench_server.hpp"
#include "core/context/config.hpp"
#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "platform/process.hpp"
#include "util/url.hpp"
#include "web/web.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench_common::WebBenchServer;

int web_bench_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void web_bench_send(int fd, const std::string& s) {
  std::string_view v = s;
  while (!v.empty()) {
    auto n = ::send(fd, v.data(), v.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    v.remove_prefix(std::size_t(n));
  }
}

// Reads one response with a Content-Length body (or up to the close); answers
// the body's length. `in` keeps what follows it.
std::size_t web_bench_read(int fd, std::string& in) {
  char buf[1 << 16];
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("recv");
    in.append(buf, std::size_t(n));
  }
  auto head = in.substr(0, head_end);
  auto cl = head.find("Content-Length: ");
  if (cl == std::string::npos) cl = head.find("content-length: ");
  std::optional<std::size_t> length;
  if (cl != std::string::npos) length = std::stoull(head.substr(cl + 16));
  in.erase(0, head_end + 4);
  std::size_t got = 0;
  if (length) {
    std::size_t take = std::min(*length, in.size());
    got += take;
    in.erase(0, take);
    while (got < *length) {
      auto n = ::recv(fd, buf, std::min(sizeof buf, *length - got), 0);
      if (n <= 0) throw std::runtime_error("recv body");
      got += std::size_t(n);
    }
    return got;
  }
  got = in.size();
  in.clear();
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got += std::size_t(n);
  }
}

// One GET on a connection of its own; the body's length.
std::size_t web_bench_get(std::uint16_t port, const std::string& target) {
  int fd = web_bench_connect(port);
  try {
    web_bench_send(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string in;
    auto n = web_bench_read(fd, in);
    ::close(fd);
    return n;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

double web_bench_reads(std::uint16_t port, const std::vector<std::string>& targets, std::size_t size) {
  auto t0 = Clock::now();
  std::vector<std::thread> readers;
  for (auto& target : targets)
    readers.emplace_back([port, target, size] {
      if (web_bench_get(port, target) != size) throw std::runtime_error("short body");
    });
  for (auto& r : readers) r.join();
  return bench_common::ms_since(t0);
}

// Python's standard library server on the folder, up and answering; none
// when it did not come up (said in the output as a missing baseline).
class PythonHttpServer {
 public:
  PythonHttpServer(benchmark::State& state, const std::filesystem::path& dir) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::close(probe);
    platform::process::SpawnOptions o;
    o.program = "/usr/bin/python3";
    o.args = {"-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1", "--directory", dir.string()};
    auto child = platform::process::spawn(o);
    if (!child) {
      bench_common::baseline_missing(state, "python3 -m http.server did not start: " + child.error());
      return;
    }
    child_ = std::move(*child);
    for (int i = 0; i < 100 && !up_; ++i) {
      try {
        ::close(web_bench_connect(port_));
        up_ = true;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!up_) bench_common::baseline_missing(state, "python3 -m http.server did not answer");
  }
  ~PythonHttpServer() {
    if (child_) {
      (void)child_->signal(SIGTERM);
      (void)child_->wait();
    }
  }
  bool up() const { return up_; }
  std::uint16_t port() const { return port_; }

 private:
  std::optional<platform::process::Child> child_;
  std::uint16_t port_ = 0;
  bool up_ = false;
};

// The real desktop with web access started through its own command: the
// server in a process of its own, so that its figures hold nothing of the
// benchmark's client.
struct DeskWithWebAccess {
  bench_desk::RunningDesk desk{"orvane-web-bench-"};
  std::uint16_t port = 0;
  std::string token;
  bool up = false;
  DeskWithWebAccess() {
    if (!desk.up) return;
    desk.ws.write(boost::asio::buffer(std::string(R"({"type":"invoke","id":1,"cmd":"web_access_start","args":{}})")));
    for (;;) {
      boost::beast::flat_buffer b;
      desk.ws.read(b);
      auto v = nlohmann::json::parse(boost::beast::buffers_to_string(b.data()), nullptr, false);
      if (!v.is_object() || v.value("type", "") != "response" || v.value("id", 0) != 1) continue;
      if (!v.value("ok", false)) return;
      port = v["payload"]["port"];
      token = v["payload"]["token"];
      up = true;
      return;
    }
  }
  std::string file_target(const std::filesystem::path& file) const {
    return "/file?path=" + util::url::query_escape(file.string()) + "&token=" + token;
  }
  // The desktop's resident high-water mark, in KiB, and its reset.
  long peak_kib() const { return status_kib("VmHWM:"); }
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(desk.pid) + "/clear_refs") << "5"; }
  long status_kib(std::string_view key) const {
    std::ifstream in("/proc/" + std::to_string(desk.pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    return 0;
  }
};

void BM_WebFourConcurrent64MiBFiles(benchmark::State& state) {
  DeskWithWebAccess web;
  if (!web.up) return state.SkipWithError("the desktop or its web access did not start");
  std::vector<std::string> ours, theirs;
  auto dir = web.desk.home / "files";
  for (int i = 0; i < 4; ++i) {
    auto name = "big" + std::to_string(i) + ".bin";
    bench_common::put(dir / name, std::string(64u << 20, char('a' + i)));
    ours.push_back(web.file_target(dir / name));
    theirs.push_back("/" + name);
  }
  PythonHttpServer python(state, dir);
  double ours_ms = 0, theirs_ms = 0;
  // The desktop's own peak during the reads, from where it stood before them.
  const long rss_before = web.status_kib("VmRSS:");
  web.reset_peak();
  for (auto _ : state) ours_ms += web_bench_reads(web.port, ours, 64u << 20);
  const long peak = web.peak_kib();
  if (python.up())
    for (std::int64_t i = 0; i < state.iterations(); ++i) theirs_ms += web_bench_reads(python.port(), theirs, 64u << 20);
  auto n = double(state.iterations());
  state.counters["web_ms"] = ours_ms / n;
  if (python.up()) {
    state.counters["python_http_server_ms"] = theirs_ms / n;
    state.counters["ratio_web_to_python"] = ours_ms / theirs_ms;
  }
  state.counters["desk_peak_rss_growth_mib"] = double(peak - rss_before) / 1024.0;
  state.counters["desk_peak_rss_mib"] = double(peak) / 1024.0;
}
BENCHMARK(BM_WebFourConcurrent64MiBFiles)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One 1 MB file read again and again, each GET on a connection of its own as
// Python's server (HTTP/1.0) serves it, in alternating rounds of 50; the
// figures are the medians of single reads.
void BM_WebFileOneMB(benchmark::State& state) {
  constexpr std::size_t kSize = 1'000'000;
  DeskWithWebAccess web;
  if (!web.up) return state.SkipWithError("the desktop or its web access did not start");
  auto dir = web.desk.home / "files";
  bench_common::put(dir / "one.bin", bench_common::code_text(kSize, 1).substr(0, kSize));
  PythonHttpServer python(state, dir);
  const auto ours_target = web.file_target(dir / "one.bin");
  std::vector<double> ours, theirs;
  auto timed = [](std::uint16_t port, const std::string& target, std::vector<double>& into) {
    auto t0 = Clock::now();
    if (web_bench_get(port, target) != kSize) throw std::runtime_error("short body");
    into.push_back(bench_common::ms_since(t0));
  };
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      for (int i = 0; i < 50; ++i) timed(web.port, ours_target, ours);
      if (python.up())
        for (int i = 0; i < 50; ++i) timed(python.port(), "/one.bin", theirs);
    }
  }
  state.counters["web_ms"] = bench_common::median(ours);
  if (python.up()) {
    state.counters["python_http_server_ms"] = bench_common::median(theirs);
    state.counters["ratio_web_to_python"] = bench_common::median(ours) / bench_common::median(theirs);
  }
}
BENCHMARK(BM_WebFileOneMB)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// GET "/" on 8 keep-alive sockets, each sending its next request when the
// last answer is in.
void BM_WebFrontEndKeepAlive(benchmark::State& state) {
  WebBenchServer server;
  const bool relay = state.range(0) == 1;
  std::string extra;
  if (relay) {
    auto id = web::random_hex_uuid();
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    (void)server.state->db->touch_web_device(id, "bench", now);
    (void)server.state->db->approve_web_device(id, now);
    extra = "x-pallix-via: relay\r\nCookie: pallix_device=" + id + "\r\n";
  }
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  constexpr int kSockets = 8, kPerSocket = 500;
  std::uint64_t total = 0;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int s = 0; s < kSockets; ++s)
      clients.emplace_back([&] {
        int fd = web_bench_connect(server.info.port);
        std::string in;
        for (int i = 0; i < kPerSocket; ++i) {
          web_bench_send(fd, request);
          if (web_bench_read(fd, in) != 2048) throw std::runtime_error("unexpected answer");
        }
        ::close(fd);
      });
    for (auto& c : clients) c.join();
    total += kSockets * kPerSocket;
  }
  state.counters["requests_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
  state.SetLabel(relay ? "approved relay device" : "direct");
}
BENCHMARK(BM_WebFrontEndKeepAlive)->Arg(0)->Arg(1)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
