// The MCP probe: the stdio line reader on 200 MB of long lines through a pipe,
// and whole probes of the MCP reference server (installed by
// scripts/install-deps.sh) over stdio and over streamable HTTP; the median of
// the probes' own elapsedMs is reported as a counter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "common.hpp"
#include "mcp/probe.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace pr = mcp::probe;

// Measures the probe's line reader by itself, then whole probes of a real server started through
// node. The reader gets its bytes from a second thread over a pipe. The two probe benchmarks
// differ in their spec, one giving a command and the other a url, and both collect the time each
// probe reports about itself for a shared median. A probe that does not connect ends its benchmark
// with the probe's message.
void BM_ProbeLineReader200MB(benchmark::State& state) {
  const std::size_t line_size = static_cast<std::size_t>(state.range(0));
  const std::size_t total = 200u * 1000 * 1000;
  std::string line(line_size - 1, 'x');
  line.push_back('\n');
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) return state.SkipWithError("pipe");
    // A pipe holds far less than 200 MB, so writing and reading have to overlap; on one thread the
    // write would block for good. Closing the write end tells the reader that no more lines come.
    std::thread writer([&] {
      // Whole lines only, so the last one passes the total: 3,052 lines at 64 KiB, 191 at 1 MiB.
      for (std::size_t sent = 0; sent < total; sent += line.size()) {
        std::size_t off = 0;
        // One write may take only part of a line, so the rest is sent from `off`.
        while (off < line.size()) {
          auto n = ::write(fds[1], line.data() + off, line.size() - off);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      }
      ::close(fds[1]);
    });
    mcp_server::LineReader reader(fds[0]);
    // One deadline for the whole pass, not for each line.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    std::size_t lines = 0;
    while (std::holds_alternative<mcp_server::LineReader::Line>(reader.next_line(deadline))) ++lines;
    // The thread uses `fds` and `line` by reference, so it has to end before they go.
    writer.join();
    ::close(fds[0]);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_ProbeLineReader200MB)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

fs::path everything_entry() {
  return bench_common::npm_link("npm-mcp") / "node_modules" / "@modelcontextprotocol" /
         "server-everything" / "dist" / "index.js";
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle
// value: of 20 samples, the eleventh smallest. With no samples no counter is set.
void report_median(benchmark::State& state, std::vector<std::uint64_t> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_elapsedMs"] = static_cast<double>(ms[ms.size() / 2]);
}

void BM_ProbeEverythingStdio(benchmark::State& state) {
  auto entry = everything_entry();
  if (!fs::exists(entry)) return state.SkipWithError("MCP reference server not installed");
  mcp::McpServerSpec spec;
  spec.command = "node";
  spec.args = {entry.string(), "stdio"};
  std::vector<std::uint64_t> ms;
  for (auto _ : state) {
    auto r = pr::probe_entry(spec);
    if (r.status != "connected") return state.SkipWithError(r.message.value_or("not connected").c_str());
    ms.push_back(r.elapsed_ms);
  }
  report_median(state, ms);
}
// Wall time, since the node process does part of the work and its CPU time is not the benchmark's
// own.
BENCHMARK(BM_ProbeEverythingStdio)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeEverythingHttp(benchmark::State& state) {
  auto entry = everything_entry();
  if (!fs::exists(entry)) return state.SkipWithError("MCP reference server not installed");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back. The socket is
  // closed before node starts, so that the server can take that port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  int port = ntohs(a.sin_port);
  // The server is spawned into this group, and the kill after the loop goes through it; the wait
  // then collects the exit.
  auto group = platform::process::KillGroup::create();
  platform::process::SpawnOptions o;
  o.program = platform::process::find_program("node").value_or("node");
  o.args = {entry.string(), "streamableHttp"};
  auto env = platform::env::child_environment();
  env["PORT"] = std::to_string(port);
  o.env = env;
  o.group = *group;
  auto server = platform::process::spawn(o);
  if (!server) return state.SkipWithError("node did not start");
  mcp::McpServerSpec spec;
  spec.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  // Waits for the server to answer: up to 200 probes with 50 ms between them, so 10 s of sleep
  // besides the probes' own time. None of these count towards the median.
  for (int i = 0; i < 200 && pr::probe_entry(spec).status != "connected"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::uint64_t> ms;
  for (auto _ : state) {
    auto r = pr::probe_entry(spec);
    if (r.status != "connected") return state.SkipWithError(r.message.value_or("not connected").c_str());
    ms.push_back(r.elapsed_ms);
  }
  report_median(state, ms);
  (*group)->kill();
  (void)server->wait();
}
BENCHMARK(BM_ProbeEverythingHttp)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
