// Terminal output: `cat` of 200 MiB of base64 in a terminal of the real
// desktop, read by a client on the main window's channel (in this process, or
// outside it: node with the ws package), beside the same
// `cat` into a bare pty drained by a plain reader (ratio ours/bare, aim >= 0.9);
// the same through a terminal in this process (reader, UTF-8 cutting,
// payloads, sink) into a counting target; and the time from terminal_open to
// the first output event (which includes the sink's 32 ms batching delay and
// the start-up of the user's shell). Through the bridge, each client's run
// ends with one line: the ratio with its rounds' spread, and the processor
// time per MiB of the desktop, of the client and of the bare reader and cat
// (where the time goes, steadier than the rates on a loaded machine), and the
// context switches of each side (the desktop's threads, its terminal's reader
// included); each round's line gives both sides' mode (how often the pty
// reader waited for the kernel's refill, and the processor time cat spent per
// MiB, which sets the rate of both), and the last line the ratio over the
// rounds whose two sides ran in one mode. Both sides run cat on the first of
// the benchmark's cores and read it on the second.
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "terminal/terminal.hpp"
#include "util/base64.hpp"
#include "bare_pty.hpp"
#include "common.hpp"
#include "core_split.hpp"
#include "desk_channel.hpp"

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
    std::size_t before;
    {
      std::lock_guard l(counter->m);
      before = counter->events;
    }
    if (auto r = terminal::terminal_open(ctx, {"bench", "/", 80, 24}); !r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    // The clock starts at the shell's first output: the start-up of the
    // user's own shell (its rc files) is no part of the output path.
    {
      std::unique_lock l(counter->m);
      counter->cv.wait_for(l, std::chrono::seconds(30), [&] { return counter->events > before; });
    }
    auto start = Clock::now();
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
  state.counters["terminal_MiBps"] = mb / terminal_s;
  state.counters["bare_pty_MiBps"] = mb / bare_s;
  state.counters["ratio_ours_over_bare"] = (mb / terminal_s) / (mb / bare_s);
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

// ---- through the bridge ------------------------------------------------------

namespace beast = boost::beast;

// Sends a call and answers its id.
std::uint64_t send_call(bench_desk::RunningDesk& desk, std::uint64_t& next_id, const std::string& cmd,
                        const nlohmann::json& args) {
  desk.ws.write(boost::asio::buffer(
      nlohmann::json{{"type", "invoke"}, {"id", next_id}, {"cmd", cmd}, {"args", args}}.dump()));
  return next_id++;
}

// Reads frames until the answer of `id`.
void await_answer(bench_desk::RunningDesk& desk, std::uint64_t id) {
  for (;;) {
    beast::flat_buffer b;
    desk.ws.read(b);
    auto v = nlohmann::json::parse(beast::buffers_to_string(b.data()), nullptr, false);
    if (v.is_object() && v.value("type", "") == "response" && v.value("id", std::uint64_t(0)) == id) return;
  }
}

struct CatRun {
  double seconds = 0;
  double desk_cpu_seconds = 0;
  double client_cpu_seconds = 0;  // of a client outside
  long desk_switches = 0, client_switches = 0;
  long reader_switches = 0;  // the desktop's pty reader's
  double cat_cpu_seconds = 0;
  std::size_t frames = 0, frame_bytes = 0;
};

// What a round's pty reader and cat did: the two modes a pty runs in show in
// them. Taken once the marker has come, while the terminal's shell still
// waits for a line: its reader is alive, and cat's time is in the shell's
// waited-for children.
void take_counts(CatRun& run, bench_pty::SwitchCount& count, pid_t desk_pid) {
  run.desk_switches = count.stop();
  run.reader_switches = count.of_threads_named("terminal-out");
  for (pid_t shell : bench_pty::descendants_named(desk_pid, "sh"))
    run.cat_cpu_seconds = std::max(run.cat_cpu_seconds, bench_pty::waited_children_cpu_seconds(shell));
}

// The desktop's processor time: on a loaded machine a steadier figure of its
// own cost than the rate.
using bench_pty::cpu_seconds_of;

// The process a terminal just opened runs: the desktop's newest child.
pid_t newest_child(pid_t pid) {
  pid_t newest = -1;
  unsigned long long newest_start = 0;
  for (pid_t child : bench_pty::children_of(pid)) {
    auto fields = bench_pty::stat_fields(child);
    if (fields.size() < 20) continue;
    auto start = std::stoull(fields[22 - 3]);  // the start time
    if (newest < 0 || start >= newest_start) newest = child, newest_start = start;
  }
  return newest;
}

// The terminal's shell, and so the cat it runs, held on the first core, as
// the bare side's cat is: everything that reads what cat writes (the desktop
// and the client) is on the second, as the bare reader is.
void hold_shell(pid_t desk_pid, const bench_cores::Split& cores) {
  if (!cores.held()) return;
  if (pid_t shell = newest_child(desk_pid); shell > 0) (void)bench_cores::pin_process(shell, cores.client);
}

// From the write of the command to the frame that carries the marker echoed
// after `cat`. The marker is looked for across frame ends too.
CatRun cat_through_bridge(bench_desk::RunningDesk& desk, std::uint64_t& next_id, const fs::path& file,
                          const bench_cores::Split& cores) {
  static constexpr std::string_view kMarker = "@@END@@";
  std::string term = "cat-" + std::to_string(next_id);
  auto opened = send_call(desk, next_id, "terminal_open", {{"id", term}, {"cwd", "/"}, {"cols", 80}, {"rows", 24}});
  await_answer(desk, opened);
  hold_shell(desk.pid, cores);
  CatRun run;
  double cpu_before = cpu_seconds_of(desk.pid);
  bench_pty::SwitchCount switches(desk.pid);
  auto start = Clock::now();
  // The marker is quoted apart so that the echo of the typed line does not
  // hold it; the shell then waits for a line until the terminal is closed.
  (void)send_call(desk, next_id, "terminal_write",
                  {{"id", term}, {"data", "exec sh -c 'cat " + file.string() + "; echo @@E''ND@@; read x'\n"}});
  std::string tail;
  beast::flat_buffer b;
  for (;;) {
    b.clear();
    desk.ws.read(b);
    std::string_view text(static_cast<const char*>(b.data().data()), b.size());
    ++run.frames;
    run.frame_bytes += text.size();
    tail.append(text.substr(0, std::min(text.size(), kMarker.size())));
    if (tail.find(kMarker) != std::string::npos || text.find(kMarker) != std::string_view::npos) break;
    tail.assign(text.substr(text.size() - std::min(text.size(), kMarker.size() - 1)));
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.desk_cpu_seconds = cpu_seconds_of(desk.pid) - cpu_before;
  take_counts(run, switches, desk.pid);
  await_answer(desk, send_call(desk, next_id, "terminal_close", {{"id", term}}));
  return run;
}

// The same read by a client outside this process: the ws package's client
// under node (bench/terminal_client.mjs), one round each time it is asked.
class OutsideClient {
 public:
  OutsideClient(const nlohmann::json& rt, const fs::path& file, bool parse, const bench_cores::Split& cores)
      : cores_(cores) {
    namespace proc = platform::process;
    auto modules = bench_common::npm_link("npm-worker") / "node_modules";
    auto node = proc::find_program("node");
    if (!node || !fs::exists(modules / "ws" / "package.json")) {
      error_ = "node and the ws package in " + modules.string() + " (scripts/install-deps.sh --npm) are needed";
      return;
    }
    group_ = *proc::KillGroup::create();
    proc::SpawnOptions o;
    o.program = *node;
    o.args = {std::string(ORVANE_SOURCE_DIR) + "/bench/terminal_client.mjs", modules.string(),
              std::to_string(rt["port"].get<int>()), rt["token"].get<std::string>(), file.string()};
    // ORVANE_BENCH_CLIENT_CPUS puts the client on cores of its own (taskset's
    // list), as a page's process would run beside the desktop rather than on
    // its cores; unset, it is held beside the desktop.
    std::string cpus = cores.held() ? std::to_string(cores.server) : "";
    if (const char* own = std::getenv("ORVANE_BENCH_CLIENT_CPUS"); own && *own) cpus = own;
    if (!cpus.empty()) {
      auto taskset = proc::find_program("taskset");
      if (!taskset) {
        error_ = "taskset is needed to hold the client on its cores";
        return;
      }
      o.args.insert(o.args.begin(), {"-c", cpus, o.program.string()});
      o.program = *taskset;
    }
    if (parse) o.args.push_back("--parse");
    o.stdin_mode = proc::Stdio::Pipe;
    o.stdout_mode = proc::Stdio::Pipe;
    o.stderr_mode = proc::Stdio::Inherit;
    o.group = group_;
    auto child = proc::spawn(o);
    if (!child) {
      error_ = child.error();
      return;
    }
    child_ = std::move(*child);
    if (!next_line().value("ready", false)) error_ = "the outside client did not connect";
  }
  ~OutsideClient() {
    if (group_) group_->kill();
    if (child_) (void)child_->wait();
  }
  const std::string& error() const { return error_; }
  // One round: its seconds, frames and bytes.
  std::optional<CatRun> round(pid_t desk_pid) {
    if (::write(child_->stdin_fd(), "open\n", 5) != 5 || !next_line().value("opened", false)) return std::nullopt;
    hold_shell(desk_pid, cores_);
    double cpu_before = cpu_seconds_of(desk_pid), client_before = cpu_seconds_of(child_->pid());
    bench_pty::SwitchCount desk_switches(desk_pid), client_switches(child_->pid());
    if (::write(child_->stdin_fd(), "go\n", 3) != 3) return std::nullopt;
    auto line = next_line();
    if (!line.contains("seconds")) return std::nullopt;
    CatRun run;
    run.seconds = line["seconds"];
    run.frames = line["frames"];
    run.frame_bytes = line["bytes"];
    run.desk_cpu_seconds = cpu_seconds_of(desk_pid) - cpu_before;
    run.client_cpu_seconds = cpu_seconds_of(child_->pid()) - client_before;
    take_counts(run, desk_switches, desk_pid);
    run.client_switches = client_switches.stop();
    if (::write(child_->stdin_fd(), "close\n", 6) != 6 || !next_line().value("closed", false)) return std::nullopt;
    return run;
  }

 private:
  nlohmann::json next_line() {
    std::string line;
    char c;
    while (::read(child_->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    return nlohmann::json::parse(line, nullptr, false);
  }
  bench_cores::Split cores_;
  std::shared_ptr<platform::process::KillGroup> group_;
  std::optional<platform::process::Child> child_;
  std::string error_;
};

// A pty hands its reader a few KiB a read; a reader that finds it empty
// sleeps in the read itself until the kernel's refill worker has run. Rounds
// fall in two modes that show in how often the reader sleeps: about once per
// 10-20 KiB beside a cat writing at full speed, or every 1-4 KiB beside a cat
// whose every write pays for waking that worker.
constexpr double kFewWaitsKiB = 6;
double kib_per_wait(double mib, long waits) { return mib * 1024 / double(std::max(waits, 1L)); }
const char* mode_of(double kib_per_wait) { return kib_per_wait >= kFewWaitsKiB ? "few waits" : "many waits"; }

// ORVANE_BENCH_TERMINAL_ROUNDS rounds (9 when unset), ours and the bare pty
// alternating; the figures are medians. Most of the spread between rounds is
// the bare side's own: a pty hands its reader at most 4 KiB at a time and is
// refilled by a kernel worker that may run on any core, so both readers sleep
// and wake once per 1-4 KiB, and how soon that worker runs on a busy machine
// moves the rate of two threads alone on their cores (30-100 MiB/s) more than
// that of ours, whose client keeps the cores busy meanwhile. Hence the rounds,
// and each side's own spread printed beside the ratio's quartiles.
// Arg 0: read by this process's client; 1: by a client outside (node and the
// ws package); 2: the same, each event parsed as a page parses it.
void BM_TerminalCatThroughBridge(benchmark::State& state) {
  auto file = bench_pty::data_file();
  bench_desk::RunningDesk desk("orvane-terminal-bench-");
  std::uint64_t next_id = 1;
  if (!desk.up) return state.SkipWithError("the desktop did not come up");
  // Left to the scheduler on two cores, a round's cat and its reader share a
  // core or not, and the placement holds for the round: the bare side ran in
  // a mode of its own (cat and its reader each alone on a core, the pty's
  // refill worker elsewhere, the reader waiting once per 10-12 KiB) that ours
  // never drew, and how many bare rounds drew it moved the headline. Both
  // sides are held alike instead: cat on the first core, and what reads it
  // (the bare reader; the desktop's threads and the client) on the second.
  const auto cores = bench_cores::split();
  if (cores.held()) (void)bench_cores::pin_process(desk.pid, cores.server);
  bench_cores::ThreadPin reader_pin(cores.held() ? cores.server : -1);
  const int client = static_cast<int>(state.range(0));
  std::optional<OutsideClient> outside;
  if (client > 0) {
    outside.emplace(desk.rt, file, client == 2, cores);
    if (!outside->error().empty()) return state.SkipWithError(outside->error().c_str());
  }
  const char* env_rounds = std::getenv("ORVANE_BENCH_TERMINAL_ROUNDS");
  int rounds = env_rounds && std::atoi(env_rounds) > 0 ? std::atoi(env_rounds) : 9;
  double mib = double(fs::file_size(file)) / (1 << 20);
  std::vector<double> ours, bare, desk_cpu_ms_per_mib, client_cpu_ms_per_mib, bare_reader_ms_per_mib,
      bare_cat_ms_per_mib, desk_switches, client_switches, bare_switches, ours_cat_ms_per_mib, ours_kib_per_wait,
      bare_kib_per_wait;
  CatRun last;
  std::size_t bare_bytes = 0;
  auto run_bare = [&] {
    bench_pty::BareCpu cpu;
    bare.push_back(mib / bench_pty::bare_pty_seconds(file, bare_bytes, &cpu, cores));
    bare_reader_ms_per_mib.push_back(1000 * cpu.reader_s / mib);
    bare_cat_ms_per_mib.push_back(1000 * cpu.cat_s / mib);
    bare_switches.push_back(double(cpu.switches));
    bare_kib_per_wait.push_back(kib_per_wait(mib, cpu.reader_switches));
  };
  for (auto _ : state) {
    // Which of the two goes first alternates, so that neither always runs
    // on what the other left behind.
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 1) run_bare();
      if (outside) {
        auto run = outside->round(desk.pid);
        if (!run) return state.SkipWithError("the outside client stopped");
        last = *run;
      } else {
        last = cat_through_bridge(desk, next_id, file, cores);
      }
      ours.push_back(mib / last.seconds);
      desk_cpu_ms_per_mib.push_back(1000 * last.desk_cpu_seconds / mib);
      client_cpu_ms_per_mib.push_back(1000 * last.client_cpu_seconds / mib);
      desk_switches.push_back(double(last.desk_switches));
      client_switches.push_back(double(last.client_switches));
      ours_cat_ms_per_mib.push_back(1000 * last.cat_cpu_seconds / mib);
      ours_kib_per_wait.push_back(kib_per_wait(mib, last.reader_switches));
      if (round % 2 == 0) run_bare();
      // Each round on its own line: the spread between rounds is most of
      // what a single figure hides.
      std::fprintf(stderr,
                   "round %d: ours %.1f MiB/s, bare %.1f MiB/s, ratio %.3f; processor ms/MiB: desk %.2f, "
                   "client %.2f, bare reader %.2f, bare cat %.2f; context switches: desk %.0f, client %.0f, "
                   "bare reader and cat %.0f; mode: ours %s (pty reader waits once per %.1f KiB, cat %.2f ms/MiB), "
                   "bare %s (once per %.1f KiB, cat %.2f ms/MiB)\n",
                   round + 1, ours.back(), bare.back(), ours.back() / bare.back(), desk_cpu_ms_per_mib.back(),
                   outside ? client_cpu_ms_per_mib.back() : 0.0, bare_reader_ms_per_mib.back(),
                   bare_cat_ms_per_mib.back(), desk_switches.back(), client_switches.back(), bare_switches.back(),
                   mode_of(ours_kib_per_wait.back()), ours_kib_per_wait.back(), ours_cat_ms_per_mib.back(),
                   mode_of(bare_kib_per_wait.back()), bare_kib_per_wait.back(), bare_cat_ms_per_mib.back());
    }
  }
  double o = bench_common::median(ours), b = bench_common::median(bare);
  // The rate of both drifts from round to round on a shared machine; the two
  // of one round ran side by side, so their ratio drifts less.
  std::vector<double> paired;
  for (std::size_t i = 0; i < ours.size() && i < bare.size(); ++i) paired.push_back(ours[i] / bare[i]);
  // A round whose two sides ran in different modes says more of the pty than
  // of the path: the ratio of the rounds whose sides ran in one mode beside it.
  std::vector<double> same_mode;
  int ours_few = 0, bare_few = 0;
  for (std::size_t i = 0; i < paired.size(); ++i) {
    bool o_few = ours_kib_per_wait[i] >= kFewWaitsKiB, b_few = bare_kib_per_wait[i] >= kFewWaitsKiB;
    ours_few += o_few;
    bare_few += b_few;
    if (o_few == b_few) same_mode.push_back(paired[i]);
  }
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  state.counters["ours_via_bridge_MiBps"] = o;
  state.counters["bare_pty_MiBps"] = b;
  state.counters["ratio_ours_over_bare"] = o / b;
  state.counters["ratio_paired_rounds_median"] = bench_common::median(paired);
  state.counters["desk_cpu_ms_per_MiB"] = bench_common::median(desk_cpu_ms_per_mib);
  state.counters["bare_reader_cpu_ms_per_MiB"] = bench_common::median(bare_reader_ms_per_mib);
  state.counters["bare_cat_cpu_ms_per_MiB"] = bench_common::median(bare_cat_ms_per_mib);
  state.counters["ours_cat_cpu_ms_per_MiB"] = bench_common::median(ours_cat_ms_per_mib);
  state.counters["ratio_same_mode_rounds_median"] = same_mode.empty() ? 0 : bench_common::median(same_mode);
  if (outside) state.counters["client_cpu_ms_per_MiB"] = bench_common::median(client_cpu_ms_per_mib);
  state.counters["desk_switches"] = bench_common::median(desk_switches);
  state.counters["bare_switches"] = bench_common::median(bare_switches);
  if (outside) state.counters["client_switches"] = bench_common::median(client_switches);
  state.counters["frames"] = double(last.frames);
  state.counters["frame_MiB"] = double(last.frame_bytes) / (1 << 20);
  state.counters["load_avg_1min"] = load[0];
  std::string label = client == 0 ? "client in this process" : client == 1 ? "client outside (node ws)"
                                                                           : "client outside (node ws), events parsed";
  if (const char* cpus = std::getenv("ORVANE_BENCH_CLIENT_CPUS"); client > 0 && cpus && *cpus)
    label += std::string(" on cores ") + cpus;
  if (cores.held())
    label += ", cat on core " + std::to_string(cores.client) + ", its readers on core " + std::to_string(cores.server);
  state.SetLabel(label);
  auto [lo, hi] = std::minmax_element(paired.begin(), paired.end());
  auto [ours_lo, ours_hi] = std::minmax_element(ours.begin(), ours.end());
  auto [bare_lo, bare_hi] = std::minmax_element(bare.begin(), bare.end());
  // A client in this process shares the bare reader's process: its time is not told apart.
  char client_ms[32] = "-";
  if (outside) std::snprintf(client_ms, sizeof client_ms, "%.2f", bench_common::median(client_cpu_ms_per_mib));
  std::fprintf(stderr,
               "terminal cat of %.0f MiB through the bridge, %s: ours %.1f MiB/s [%.1f-%.1f], bare pty %.1f MiB/s "
               "[%.1f-%.1f], ratio %.3f (rounds: median %.3f, quartiles %.3f-%.3f, [%.3f-%.3f] of %zu); processor "
               "ms/MiB: desk %.2f, client %s, "
               "bare reader %.2f, bare cat %.2f, cat beside ours %.2f; context switches: desk %.0f, client %.0f, "
               "bare %.0f; rounds with few waits of the pty reader: ours %d, bare %d of %zu; rounds in one mode on "
               "both sides: ratio median %.3f of %zu; load %.1f\n",
               mib, label.c_str(), o, ours.empty() ? 0 : *ours_lo, ours.empty() ? 0 : *ours_hi, b,
               bare.empty() ? 0 : *bare_lo, bare.empty() ? 0 : *bare_hi, o / b, bench_common::median(paired),
               bench_common::quantile(paired, 0.25), bench_common::quantile(paired, 0.75), paired.empty() ? 0 : *lo,
               paired.empty() ? 0 : *hi, paired.size(), bench_common::median(desk_cpu_ms_per_mib), client_ms,
               bench_common::median(bare_reader_ms_per_mib), bench_common::median(bare_cat_ms_per_mib),
               bench_common::median(ours_cat_ms_per_mib), bench_common::median(desk_switches), bench_common::median(client_switches),
               bench_common::median(bare_switches), ours_few, bare_few, paired.size(),
               same_mode.empty() ? 0 : bench_common::median(same_mode), same_mode.size(), load[0]);
}
BENCHMARK(BM_TerminalCatThroughBridge)->Arg(0)->Arg(1)->Arg(2)->ArgName("client")->Unit(benchmark::kMillisecond)
    ->Iterations(1)->UseRealTime();

}  // namespace
