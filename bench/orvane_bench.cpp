// The start-up delay of the one-time session copy (10,000 files, 1 GiB), beside
// du and cp on the same tree; and a whole save against a loopback service.
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "orvane/orvane.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;

using bench_common::BenchDir;
// 100 day folders of 100 session files, 107,374 bytes each: 1 GiB in all.
void make_sessions(const fs::path& root) {
  // One buffer serves all files. 10,000 times 107,374 is 1,073,740,000 bytes, 1,824 short of an
  // exact GiB.
  std::string chunk(107374, 'x');
  for (int d = 0; d < 100; ++d) {
    auto day = root / fmt::format("2026-{}", d);
    fs::create_directories(day);
    for (int f = 0; f < 100; ++f) std::ofstream(day / fmt::format("s{}.jsonl", f), std::ios::binary) << chunk;
  }
}

// Uses the steady clock, so a change of the system time during a long copy cannot distort the
// result.
double seconds_of(const std::function<void()>& work) {
  auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SessionCopy(benchmark::State& state) {
  BenchDir dir("orvane-sessions-bench");
  // The sync that follows pushes the new files out to disk first, so that their write-back does
  // not run into the measurements.
  make_sessions(dir.path / "sessions");
  ::sync();
  for (auto _ : state) {
    std::uint64_t size = 0;
    double measure = seconds_of([&] { size = orvane::dir_size(dir.path / "sessions"); });
    double copy = seconds_of([&] { (void)orvane::copy_dir_recursive(dir.path / "sessions", dir.path / "copy"); });
    // The copy must be gone before cp runs: given an existing target folder, cp -r would create
    // copy/sessions inside it instead of filling copy.
    fs::remove_all(dir.path / "copy");
    // Both tools are timed through std::system, so their figures include starting a shell.
    double du = seconds_of([&] {
      std::system(("du -sb " + (dir.path / "sessions").string() + " >/dev/null").c_str());
    });
    double cp = seconds_of([&] {
      std::system(("cp -r " + (dir.path / "sessions").string() + " " + (dir.path / "copy").string()).c_str());
    });
    fs::remove_all(dir.path / "copy");
    state.counters["bytes"] = static_cast<double>(size);
    state.counters["dir_size_s"] = measure;
    state.counters["du_s"] = du;
    // Above 1 means slower than the tool; 2 would be twice its time. copy_vs_cp reads the same
    // way.
    state.counters["dir_size_vs_du"] = measure / du;
    state.counters["copy_s"] = copy;
    state.counters["cp_s"] = cp;
    state.counters["copy_vs_cp"] = copy / cp;
    // The size is measured before the copy starts, so the delay is the sum of the two.
    state.counters["startup_delay_s"] = measure + copy;
  }
}
// The time reported for the one iteration also covers du, cp and the removals. The counters are
// the figures to read.
BENCHMARK(BM_SessionCopy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A minimal loopback service answering every request with 200 and an empty list.
struct Service {
  int fd = -1;
  int port = 0;
  // Written by the destructor and read by the service thread, hence atomic.
  std::atomic<bool> stop{false};
  std::thread thread;
  // sin_port stays 0, so the system picks a free port and getsockname reads it back. The socket is
  // listening before the constructor returns, so a client may connect at once, even if the thread
  // has not reached accept yet.
  Service() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 16);
    thread = std::thread([this] {
      // Serves one connection at a time and closes it after one response, as the Connection: close
      // header announces.
      while (!stop) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) break;
        char buf[4096];
        std::string got;
        // Reads up to the blank line that ends the headers, which may arrive in several pieces. A
        // request body is not waited for. If the peer closes early, the loop ends and the response
        // is still attempted.
        while (got.find("\r\n\r\n") == std::string::npos) {
          auto n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, n);
        }
        std::string body = R"({"data":[]})";
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
        (void)::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  // The flag alone would not wake a thread blocked in accept; the shutdown makes accept fail,
  // which breaks the loop. The join comes last because the thread uses this object's members.
  ~Service() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

// The service is up before `base` is built, since its port is known only then. All passes save to
// the same three paths, so later ones run over what the first left there.
void BM_OrvaneSave(benchmark::State& state) {
  BenchDir dir("orvane-save-bench");
  Service svc;
  orvane::Locations where{dir.path / "orvane.json", dir.path / "codex-home", dir.path / "seal.key"};
  const auto base = "http://127.0.0.1:" + std::to_string(svc.port) + "/v1";
  for (auto _ : state) {
    auto out = orvane::save(where, {"ov-benchkey", "m", base});
    if (!out) state.SkipWithError(out.error().c_str());
  }
}
BENCHMARK(BM_OrvaneSave)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace
