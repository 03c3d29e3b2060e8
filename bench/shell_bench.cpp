// The bridge under load: pipelined round trips of a trivial command on one and
// on four channels, a second channel's latency while a 32 MiB message is in
// flight, and the peak memory a 64 MiB message costs.
//
// The client speaks the WebSocket protocol over plain sockets (frames masked
// with a zero key), so that its own cost stays small beside the bridge's.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "common.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A masked client frame of one text message.
std::string client_frame(std::string_view payload) {
  std::string f;
  f.push_back(char(0x81));
  if (payload.size() < 126) {
    f.push_back(char(0x80 | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(char(0x80 | 126));
    f.push_back(char(payload.size() >> 8));
    f.push_back(char(payload.size() & 0xff));
  } else {
    f.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char((std::uint64_t(payload.size()) >> (8 * i)) & 0xff));
  }
  f.append(4, '\0');  // a zero mask leaves the payload as it is
  f.append(payload);
  return f;
}

class Channel {
 public:
  Channel(std::uint16_t port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req = "GET /ipc?label=main&token=" + token + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    write_all(req);
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) fill();
    if (in_.compare(0, 12, "HTTP/1.1 101") != 0) throw std::runtime_error("handshake refused");
    in_.erase(0, end + 4);
    next();  // hello
  }
  ~Channel() { ::close(fd_); }

  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(std::size_t(n));
    }
  }
  // The payload of the next server message (servers do not mask).
  std::string next() {
    for (;;) {
      if (in_.size() >= 2) {
        auto len = std::uint64_t(static_cast<unsigned char>(in_[1]) & 0x7f);
        std::size_t head = 2;
        if (len == 126 && in_.size() >= 4) {
          len = (std::uint64_t(static_cast<unsigned char>(in_[2])) << 8) | static_cast<unsigned char>(in_[3]);
          head = 4;
        } else if (len == 127 && in_.size() >= 10) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
          head = 10;
        } else if (len >= 126) {
          head = 0;
        }
        if (head && in_.size() >= head + len) {
          std::string out = in_.substr(head, len);
          in_.erase(0, head + len);
          return out;
        }
      }
      fill();
    }
  }

 private:
  void fill() {
    char buf[65536];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("recv");
    in_.append(buf, std::size_t(n));
  }
  int fd_ = -1;
  std::string in_;
};

struct ShellFixture {
  std::filesystem::path dir;
  std::shared_ptr<shell::Bridge> bridge;
  std::thread loop;

  ShellFixture() {
    dir = std::filesystem::temp_directory_path() / ("orvane-bench-shell-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    shell::Options o;
    o.home = dir;
    o.app_home = dir;
    o.print_url = false;
    o.write_runtime_file = false;
    bridge = *shell::Bridge::start(o);
    platform::WindowSpec main;
    main.label = "main";
    (void)bridge->create(main);
    bridge->set_command_handler([](dispatch::Invocation inv, dispatch::Responder r) {
      if (inv.cmd == "take") r(json(inv.args.get()["data"].get_ref<const std::string&>().size()));
      else r(json("0.2.0"));
      return true;
    });
    loop = std::thread([this] { bridge->run(); });
  }
  ~ShellFixture() {
    bridge->quit(0);
    loop.join();
    bridge->stop();
    std::filesystem::remove_all(dir);
  }
};

const std::string kVersionCall = R"({"type":"invoke","id":1,"cmd":"host_app_version","args":{}})";

// Each channel keeps `window` calls in flight: one write of `window` frames,
// then their answers.
void BM_ShellPipelined(benchmark::State& state) {
  ShellFixture fx;
  const int channels = int(state.range(0));
  constexpr int window = 64;
  std::string batch;
  for (int i = 0; i < window; ++i) batch += client_frame(kVersionCall);
  std::vector<std::unique_ptr<Channel>> chans;
  for (int c = 0; c < channels; ++c) chans.push_back(std::make_unique<Channel>(fx.bridge->port(), fx.bridge->token()));
  std::int64_t trips = 0;
  for (auto _ : state) {
    constexpr int rounds = 200;
    std::vector<std::thread> threads;
    for (auto& ch : chans)
      threads.emplace_back([&, c = ch.get()] {
        for (int r = 0; r < rounds; ++r) {
          c->write_all(batch);
          for (int i = 0; i < window; ++i) c->next();
        }
      });
    for (auto& t : threads) t.join();
    trips += std::int64_t(rounds) * window * channels;
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(double(trips), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShellPipelined)->Arg(1)->Arg(4)->UseRealTime()->MinTime(2.0);

// A message carrying a pasted image: {"data":"data:image/png;base64,AAAA..."}.
std::string large_call(std::size_t bytes) {
  std::string msg = R"({"type":"invoke","id":"big","cmd":"take","args":{"data":"data:image/png;base64,)";
  msg.append(bytes - msg.size() - 4, 'A');
  msg += "\"}}";
  return client_frame(msg);
}

// Channel B's sequential round trips while channel A sends a 32 MiB message.
void BM_ShellSecondChannelDuringLargeMessage(benchmark::State& state) {
  ShellFixture fx;
  const std::string big = large_call(32u << 20);
  const std::string one = client_frame(kVersionCall);
  Channel a(fx.bridge->port(), fx.bridge->token());
  Channel b(fx.bridge->port(), fx.bridge->token());
  std::vector<double> latencies, idle;
  // The same round trips with nothing else in flight, for comparison.
  for (int i = 0; i < 2000; ++i) {
    auto t = Clock::now();
    b.write_all(one);
    b.next();
    idle.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(idle.begin(), idle.end());
  state.counters["b_alone_p99_ms"] = idle[idle.size() * 99 / 100];
  double answered_ms = 0;
  for (auto _ : state) {
    std::atomic<bool> answered{false};
    auto t0 = Clock::now();
    std::thread sender([&] {
      a.write_all(big);
      a.next();
      answered = true;
    });
    while (!answered) {
      auto t = Clock::now();
      b.write_all(one);
      b.next();
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    sender.join();
    answered_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["b_trips"] = double(latencies.size()) / double(state.iterations());
    state.counters["b_p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    state.counters["b_max_ms"] = latencies.back();
  }
  state.counters["large_answer_ms"] = answered_ms / double(state.iterations());
}
BENCHMARK(BM_ShellSecondChannelDuringLargeMessage)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

using bench_common::status_kib;
// The bridge's own peak for one 64 MiB message: the process's peak resident
// size is reset once the client's copy of the message is built.
void BM_ShellPeakMemory64MiB(benchmark::State& state) {
  ShellFixture fx;
  constexpr std::size_t size = 64u << 20;
  const std::string big = large_call(size - 16);  // frame header included, at the frame limit
  Channel a(fx.bridge->port(), fx.bridge->token());
  double peak_mib = 0, ms = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = status_kib("VmRSS:");
    auto t0 = Clock::now();
    a.write_all(big);
    a.next();
    ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    peak_mib = std::max(peak_mib, double(status_kib("VmHWM:") - before) / 1024.0);
  }
  state.counters["peak_extra_MiB"] = peak_mib;
  state.counters["peak_per_message"] = peak_mib / 64.0;
  state.counters["answer_ms"] = ms / double(state.iterations());
}
BENCHMARK(BM_ShellPeakMemory64MiB)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
