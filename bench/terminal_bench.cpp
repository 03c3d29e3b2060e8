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
#include "bare_pty.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

void BM_TerminalCatThroughput(benchmark::State& state) {
  auto file = bench_pty::data_file();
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
    bare_s += bench_pty::bare_pty_seconds(file, bare_bytes);
  }
  double mb = static_cast<double>(fs::file_size(file)) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["terminal_MBps"] = mb / terminal_s;
  state.counters["bare_pty_MBps"] = mb / bare_s;
  state.counters["ratio_terminal_over_bare"] = (mb / terminal_s) / (mb / bare_s);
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
