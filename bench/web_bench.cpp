// The web access server under load: four concurrent 64 MiB /file reads (time
// and the process's peak resident memory, beside Python's http.server sending
// the same files to the same client), and GET "/" on 8 keep-alive sockets,
// direct and as an approved relay device (requests per second).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "web_bench_server.hpp"
#include "core/context/config.hpp"
#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "platform/process.hpp"
#include "web/web.hpp"
#include "web_bench_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench_common::WebBenchServer;

int web_bench_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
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

double web_bench_reads(std::uint16_t port, const std::vector<std::string>& targets) {
  auto t0 = Clock::now();
  std::vector<std::thread> readers;
  for (auto& target : targets)
    readers.emplace_back([port, target] {
      int fd = web_bench_connect(port);
      web_bench_send(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      std::string in;
      if (web_bench_read(fd, in) != (64u << 20)) throw std::runtime_error("short body");
      ::close(fd);
    });
  for (auto& r : readers) r.join();
  return bench_common::ms_since(t0);
}

void BM_WebFourConcurrent64MiBFiles(benchmark::State& state) {
  WebBenchServer server;
  std::vector<std::string> ours, theirs;
  for (int i = 0; i < 4; ++i) {
    auto name = "big" + std::to_string(i) + ".bin";
    bench_common::put(server.dir.path / name, std::string(64u << 20, char('a' + i)));
    ours.push_back("/file?path=" + (server.dir.path / name).string() + "&token=" + server.info.token);
    theirs.push_back("/" + name);
  }
  // The same files from Python's standard library server, to the same client.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  auto py_port = ntohs(a.sin_port);
  ::close(probe);
  platform::process::SpawnOptions o;
  o.program = "/usr/bin/python3";
  o.args = {"-m", "http.server", std::to_string(py_port), "--bind", "127.0.0.1", "--directory",
            server.dir.path.string()};
  auto python = platform::process::spawn(o);
  double ours_ms = 0, theirs_ms = 0;
  long hwm_before = bench_common::status_kib("VmHWM:");
  for (auto _ : state) ours_ms += web_bench_reads(server.info.port, ours);
  long hwm_after = bench_common::status_kib("VmHWM:");
  if (python) {
    for (int i = 0; i < 50; ++i) {
      try {
        ::close(web_bench_connect(py_port));
        break;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    for (std::int64_t i = 0; i < state.iterations(); ++i) theirs_ms += web_bench_reads(py_port, theirs);
    (void)python->signal(SIGTERM);
    (void)python->wait();
  }
  auto n = double(state.iterations());
  state.counters["web_ms"] = ours_ms / n;
  state.counters["python_http_server_ms"] = theirs_ms / n;
  state.counters["ratio_web_to_python"] = theirs_ms > 0 ? ours_ms / theirs_ms : 0;
  state.counters["peak_rss_growth_mib"] = double(hwm_after - hwm_before) / 1024.0;
  state.counters["peak_rss_mib"] = double(hwm_after) / 1024.0;
}
BENCHMARK(BM_WebFourConcurrent64MiBFiles)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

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
