// Terminal output: `cat` of 200 MB of base64 through a real terminal (reader,
// UTF-8 cutting, payloads, sink) into a counting target, beside the same `cat`
// into a bare pty drained by a plain reader; and the time from terminal_open to
// the first output event (which includes the sink's 32 ms batching delay).
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/event_sink.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "terminal/terminal.hpp"
#include "util/base64.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytes = 200u << 20;

// 200 MB of base64 in 76-column lines, made once and kept for later runs.
fs::path data_file() {
  auto path = fs::temp_directory_path() / "orvane-bench-terminal.b64";
  std::error_code ec;
  if (auto size = fs::file_size(path, ec); !ec && size >= kBytes) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::string raw(57 * 1024, '\0');
  std::size_t written = 0;
  while (written < kBytes) {
    for (auto& c : raw) c = static_cast<char>(rng());
    auto text = util::base64_encode(raw);
    std::string lines;
    for (std::size_t i = 0; i < text.size(); i += 76) lines.append(text, i, 76).push_back('\n');
    out << lines;
    written += lines.size();
  }
  return path;
}

struct OutputCounter : event_sink::EmitTarget {
  std::mutex m;
  std::condition_variable cv;
  std::size_t bytes = 0, events = 0;
  void emit(std::string_view, std::string_view payload) override {
    std::lock_guard l(m);
    bytes += payload.size();
    ++events;
    cv.notify_all();
  }
};

bool wait_empty(terminal::TerminalTable& table, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (table.size() > 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The same bytes into a bare pty, read by a plain loop: what the terminal path costs on top.
double bare_pty_seconds(const fs::path& file, std::size_t& read_bytes) {
  auto pty = platform::pty::Pty::open({24, 80});
  if (!pty) return -1;
  platform::process::SpawnOptions o;
  o.program = "/bin/cat";
  o.args = {file.string()};
  o.controlling_terminal = pty->child_fd();
  auto start = Clock::now();
  auto child = platform::process::spawn(o);
  if (!child) return -1;
  pty->close_child();
  int fd = pty->controlling_fd();
  char buf[8192];
  read_bytes = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      read_bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    break;  // EIO: cat has ended and no holder of the child side is left
  }
  (void)child->wait();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_TerminalCatThroughput(benchmark::State& state) {
  auto file = data_file();
  auto counter = std::make_shared<OutputCounter>();
  auto sink = event_sink::EventSink::create_slow(counter, "terminal://output");
  terminal::Context ctx{std::make_shared<terminal::TerminalTable>(), sink};
  double terminal_s = 0, bare_s = 0;
  std::size_t bare_bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (auto r = terminal::terminal_open(ctx, {"bench", "/", 80, 24}); !r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    (void)terminal::terminal_write(ctx, {"bench", "exec cat " + file.string() + "\n"});
    if (!wait_empty(*ctx.table, std::chrono::seconds(600))) {
      state.SkipWithError("the terminal did not end");
      return;
    }
    sink->flush();
    terminal_s += std::chrono::duration<double>(Clock::now() - start).count();
    bare_s += bare_pty_seconds(file, bare_bytes);
  }
  double mb = static_cast<double>(fs::file_size(file)) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["terminal_MBps"] = mb / terminal_s;
  state.counters["bare_pty_MBps"] = mb / bare_s;
  state.counters["ratio_bare_over_terminal"] = (mb / bare_s) / (mb / terminal_s);
  state.counters["payload_MB"] = static_cast<double>(counter->bytes) / (1 << 20);
  state.counters["events"] = static_cast<double>(counter->events);
  state.counters["peak_rss_MB"] = bench_common::peak_rss_kib() / 1024.0;
}
BENCHMARK(BM_TerminalCatThroughput)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TerminalOpenToFirstOutput(benchmark::State& state) {
  auto counter = std::make_shared<OutputCounter>();
  auto sink = event_sink::EventSink::create_slow(counter, "terminal://output");
  terminal::Context ctx{std::make_shared<terminal::TerminalTable>(), sink};
  std::vector<double> ms;
  for (auto _ : state) {
    std::size_t before;
    {
      std::lock_guard l(counter->m);
      before = counter->events;
    }
    auto start = Clock::now();
    if (auto r = terminal::terminal_open(ctx, {"first", "/", 80, 24}); !r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    std::unique_lock l(counter->m);
    counter->cv.wait_for(l, std::chrono::seconds(10), [&] { return counter->events > before; });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    l.unlock();
    terminal::terminal_close(ctx, "first");
    wait_empty(*ctx.table, std::chrono::seconds(5));
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}
BENCHMARK(BM_TerminalOpenToFirstOutput)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
