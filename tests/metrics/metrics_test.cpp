/*
 * Checks the metrics sampler from single passes up to the running desktop program. The collection
 * tests write a small fake /proc, pass it with a hand-moved clock to a context, and call
 * collect_sample; the context remembers readings between passes, so the order of calls within a
 * test matters. The ring tests feed samples with chosen times straight into a cache. The
 * preference and command tests start a sampler on its own thread, mostly with a stub in place of
 * the real pass, and look at its cache under the cache's mutex or through the command functions.
 */
#include "metrics/metrics.hpp"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;

// A fake /proc: just the files the sampler reads.
class FakeProc {
 public:
  // Starts with 16 GiB of memory, half of it available, no swap, and a first CPU reading, so that
  // a test only has to add processes and change what it is about.
  explicit FakeProc(const fs::path& root) : root_(root) {
    set_memory(16ull << 30, 8ull << 30, 0, 0);
    set_cpu(1000, 500);
  }
  // Takes bytes and writes kB as /proc/meminfo does, so 16 GiB becomes 16777216. The division
  // drops anything below a full 1024 bytes.
  void set_memory(std::uint64_t total, std::uint64_t avail, std::uint64_t swap_total, std::uint64_t swap_free) {
    write_file(root_ / "meminfo", fmt::format("MemTotal: {} kB\nMemFree: 1 kB\nMemAvailable: {} kB\n"
                                              "SwapTotal: {} kB\nSwapFree: {} kB\n",
                                              total / 1024, avail / 1024, swap_total / 1024, swap_free / 1024));
  }
  // Only the summed "cpu" line changes. The values are running totals, as in the real file, so a
  // rate comes from the difference between two calls. The two numbered lines stay fixed.
  void set_cpu(std::uint64_t user, std::uint64_t idle) {
    write_file(root_ / "stat", fmt::format("cpu  {} 0 0 {} 0 0 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\n"
                                           "cpu1 1 0 0 1 0 0 0 0 0 0\nbtime 1700000000\n",
                                           user, idle));
  }
  // utime in clock ticks; starttime in ticks since boot.
  void add(std::uint32_t pid, const std::string& name, std::uint32_t ppid, std::uint64_t utime = 0,
           std::uint64_t starttime = 100, std::uint64_t rss_pages = 10) {
    auto dir = root_ / std::to_string(pid);
    // The values sit where Linux has them: utime is field 14, starttime field 22 and the resident
    // pages field 24. Adding a pid again replaces its files, which is how a test lets a process
    // use CPU time or be succeeded by another with the same id.
    write_file(dir / "stat", fmt::format("{} ({}) S {} 1 1 0 -1 0 0 0 0 0 {} 0 0 0 20 0 1 0 {} 1000 {}\n", pid,
                                         name, ppid, utime, starttime, rss_pages));
    // The second field is the resident size in pages, kept equal to the one in stat.
    write_file(dir / "statm", fmt::format("1000 {} 0 0 0 0 0\n", rss_pages));
  }
  void remove(std::uint32_t pid) { fs::remove_all(root_ / std::to_string(pid)); }

 private:
  fs::path root_;
};

struct FakeClock {
  metrics::Instant now = metrics::Instant{} + std::chrono::hours(1);
  // The function holds a pointer to this clock, so moving now is seen at the next call. The clock
  // has to stay in place for as long as a context uses the function.
  std::function<metrics::Instant()> fn() {
    return [this] { return now; };
  }
};

// The context keeps the function from fn(), so the clock passed in must outlive the returned
// context.
metrics::SamplerContext context_for(const fs::path& root, std::uint32_t main_pid, FakeClock& clock) {
  metrics::SamplerContext ctx{platform::sysinfo::ProcFs(root)};
  ctx.main_pid = main_pid;
  ctx.clock = clock.fn();
  return ctx;
}

TEST(MetricsCollect, BudgetReservesCandidatesAndCountsOmissions) {
  ScratchDir dir("proc");
  FakeProc proc(dir.path());
  proc.add(1, "init", 0);
  proc.add(100, "orvane-desk", 1);
  // 40 descendants, one of them named like a web-engine process
  for (std::uint32_t i = 0; i < 40; ++i) proc.add(200 + i, i == 5 ? "WebKitGPUProcess" : "agent", i < 20 ? 100 : 200);
  // These hang off pid 1 and not off the main process, so only their names connect them with the
  // program.
  for (std::uint32_t i = 0; i < 3; ++i) proc.add(900 + i, "WebKitGPUProcess", 1);
  for (std::uint32_t i = 0; i < 3; ++i) proc.add(950 + i, "WebKitWebProcess", 1);
  proc.add(990, "WebKitWebProcessX", 1);  // names match exactly or not at all

  FakeClock clock;
  auto ctx = context_for(dir.path(), 100, clock);
  auto s = metrics::collect_sample(ctx);
  ASSERT_EQ(s.status, "available");
  // The limit of 32 is made up of the main process, 27 descendants and 4 candidates, two of each
  // kind.
  ASSERT_EQ(s.processes.size(), 32u);
  EXPECT_EQ(s.processes[0].pid, 100u);
  EXPECT_EQ(s.processes[0].role, "main");
  // Descendants come in pid order, 200 to 226; the one named like a web-engine process stands
  // among them with the role "child".
  for (int i = 1; i <= 27; ++i) {
    EXPECT_EQ(s.processes[i].pid, std::uint32_t(200 + i - 1));
    EXPECT_EQ(s.processes[i].attribution, "appDescendant");
    EXPECT_EQ(s.processes[i].role, "child");
  }
  EXPECT_EQ(s.processes[28].pid, 900u);
  EXPECT_EQ(s.processes[29].pid, 901u);
  EXPECT_EQ(s.processes[28].role, "webkit-gpu-candidate");
  EXPECT_EQ(s.processes[30].pid, 950u);
  EXPECT_EQ(s.processes[31].pid, 951u);
  EXPECT_EQ(s.processes[31].role, "webkit-content-candidate");
  // 40 descendants less the 27 listed.
  EXPECT_EQ(s.omitted_app_process_count, 13u);
  // 6 candidates less the 4 listed, which are pids 902 and 952. Pid 990 is not counted here, since
  // its name does not match.
  EXPECT_EQ(s.omitted_candidate_process_count, 2u);
}

TEST(MetricsCollect, SmallTreeListsEverythingWithoutOmissions) {
  ScratchDir dir("proc");
  FakeProc proc(dir.path());
  proc.add(100, "orvane-desk", 1);
  for (std::uint32_t i = 0; i < 10; ++i) proc.add(300 + i, "child", 100);
  FakeClock clock;
  auto ctx = context_for(dir.path(), 100, clock);
  auto s = metrics::collect_sample(ctx);
  EXPECT_EQ(s.processes.size(), 11u);
  EXPECT_EQ(s.omitted_app_process_count, 0u);
  EXPECT_EQ(s.omitted_candidate_process_count, 0u);
}

TEST(MetricsCollect, CpuRatesBaselinesReuseAndDecrease) {
  ScratchDir dir("proc");
  FakeProc proc(dir.path());
  // utime is counted in clock ticks, so hz ticks are one second of CPU time whatever the machine's
  // setting is.
  long hz = ::sysconf(_SC_CLK_TCK);
  proc.add(100, "orvane-desk", 1, 0);
  proc.add(101, "agent", 100, 0, 500);
  FakeClock clock;
  auto ctx = context_for(dir.path(), 100, clock);

  // A rate needs two readings, so the first pass only records a baseline and leaves the
  // percentages empty.
  auto first = metrics::collect_sample(ctx);
  EXPECT_FALSE(first.system_cpu_percent.has_value());
  EXPECT_FALSE(first.main_cpu_percent.has_value());
  EXPECT_EQ(first.processes[0].cpu_status, "baseline");
  EXPECT_EQ(first.processes[1].cpu_status, "baseline");

  // one second later: main used half a core; 101 was replaced by a new process with the same id
  clock.now += std::chrono::seconds(1);
  // Busy time grows by 500 and idle time by 500, so half of the 1000 ticks between the passes were
  // busy: 50 percent.
  proc.set_cpu(1500, 1000);
  // Half a second of CPU time within one second is 50 percent. The figure is per core: it is not
  // divided by the two CPUs in the fake stat file.
  proc.add(100, "orvane-desk", 1, hz / 2);
  // The start time moves from 500 to 900, which marks another process under the same pid. Its full
  // second of CPU time must not be set against the old reading, so it gets a baseline and no rate.
  proc.add(101, "agent", 100, hz, 900);
  auto second = metrics::collect_sample(ctx);
  ASSERT_TRUE(second.main_cpu_percent.has_value());
  EXPECT_NEAR(*second.main_cpu_percent, 50.0, 0.5);
  ASSERT_TRUE(second.system_cpu_percent.has_value());
  EXPECT_NEAR(*second.system_cpu_percent, 50.0, 0.01);
  EXPECT_EQ(second.processes[1].cpu_status, "baseline");

  // CPU time going down is no rate, and the next pass starts from a baseline again
  clock.now += std::chrono::seconds(1);
  // Back from hz / 2 ticks to 0 with an unchanged start time, so this is not taken for a new
  // process.
  proc.add(100, "orvane-desk", 1, 0);
  auto third = metrics::collect_sample(ctx);
  EXPECT_EQ(third.processes[0].cpu_status, "unavailable");
  EXPECT_FALSE(third.main_cpu_percent.has_value());
  // One missing rate does not make the whole sample unavailable.
  EXPECT_EQ(third.status, "available");
  clock.now += std::chrono::seconds(1);
  auto fourth = metrics::collect_sample(ctx);
  // The reading that went backwards is not kept as something to compare with, so this pass has to
  // start afresh.
  EXPECT_EQ(fourth.processes[0].cpu_status, "baseline");

  // less than 200 ms apart: still a baseline
  clock.now += std::chrono::milliseconds(100);
  // One second of CPU time in a tenth of a second would come out as 1000 percent; the minimum
  // distance between readings keeps such a figure from being reported.
  proc.add(100, "orvane-desk", 1, hz);
  auto fifth = metrics::collect_sample(ctx);
  EXPECT_EQ(fifth.processes[0].cpu_status, "baseline");
}

TEST(MetricsCollect, MemoryAndSwapRules) {
  struct Case {
    std::uint64_t total, avail, swap_total, swap_free;
    std::optional<std::uint64_t> want_avail, want_swap;
  };
  const std::uint64_t G = 1ull << 30;
  // Used swap is total less free: 4 GiB with 1 GiB free gives 3 GiB. An available amount above the
  // total cannot be right and is given as no value instead of being cut down to the total.
  std::vector<Case> cases = {
      {16 * G, 8 * G, 0, 0, 8 * G, std::nullopt},       // no swap: null, never 0
      {16 * G, 8 * G, 4 * G, 4 * G, 8 * G, 0},          // swap present and unused: 0
      {16 * G, 8 * G, 4 * G, 1 * G, 8 * G, 3 * G},      // swap in use
      {16 * G, 17 * G, 0, 0, std::nullopt, std::nullopt},  // inconsistent available
  };
  for (auto& c : cases) {
    ScratchDir dir("proc");
    FakeProc proc(dir.path());
    proc.set_memory(c.total, c.avail, c.swap_total, c.swap_free);
    proc.add(100, "orvane-desk", 1);
    FakeClock clock;
    auto ctx = context_for(dir.path(), 100, clock);
    auto s = metrics::collect_sample(ctx);
    EXPECT_EQ(s.system_memory_total_bytes, c.total);
    EXPECT_EQ(s.system_memory_available_bytes, c.want_avail);
    EXPECT_EQ(s.swap_used_bytes, c.want_swap);
  }
}

TEST(MetricsCollect, MissingMainProcessOrZeroRss) {
  ScratchDir dir("proc");
  FakeProc proc(dir.path());
  proc.add(1, "init", 0);
  FakeClock clock;
  auto ctx = context_for(dir.path(), 100, clock);
  auto s = metrics::collect_sample(ctx);
  // The process table has entries but not the main pid, which fails the whole pass and leaves the
  // list empty.
  EXPECT_EQ(s.status, "unavailable");
  EXPECT_EQ(s.error, "processRefreshFailed");
  EXPECT_TRUE(s.processes.empty());

  // The last argument gives the main process zero resident pages. It is found this time, so it is
  // listed, but without a memory size it does not count as available, and the error is a different
  // one.
  proc.add(100, "orvane-desk", 1, 0, 100, 0);
  s = metrics::collect_sample(ctx);
  EXPECT_EQ(s.status, "unavailable");
  EXPECT_EQ(s.error, "mainProcessUnavailable");
  EXPECT_EQ(s.processes.size(), 1u);
  // The unknown size is written as null and not as 0.
  EXPECT_EQ(nlohmann::json::parse(metrics::to_json(s).dump())["mainMemoryBytes"], nullptr);
}

TEST(MetricsCollect, RealProcFindsThisProcess) {
  // No clock is set, so the context's own default is used. The checks ask only for what a running
  // Linux system has to provide, not for exact values.
  metrics::SamplerContext ctx{platform::sysinfo::ProcFs("/proc")};
  ctx.main_pid = std::uint32_t(::getpid());
  auto s = metrics::collect_sample(ctx);
  EXPECT_EQ(s.status, "available");
  ASSERT_TRUE(s.main_memory_bytes.has_value());
  EXPECT_GT(*s.main_memory_bytes, 0u);
  EXPECT_TRUE(s.logical_cpu_count.has_value());
  EXPECT_TRUE(s.system_memory_total_bytes.has_value());
  EXPECT_EQ(s.processes.at(0).role, "main");
}

// Only the status is filled in, which is all the cache and the stubbed passes need from a good
// sample.
metrics::Sample ok_sample() {
  metrics::Sample s;
  s.status = "available";
  return s;
}

TEST(MetricsRing, CapacityRetentionAndStaleness) {
  metrics::MetricsCache cache;
  auto t0 = metrics::Instant{} + std::chrono::hours(1);
  // The 70 samples span 69 seconds, so age plays no part: the first ten are pushed out by the
  // capacity of 60, and the oldest one left is that of second 10.
  for (int i = 0; i < 70; ++i) metrics::record_sample(cache, t0 + std::chrono::seconds(i), ok_sample());
  EXPECT_EQ(cache.samples.size(), 60u);
  EXPECT_EQ(cache.samples.front().first, t0 + std::chrono::seconds(10));
  EXPECT_EQ(cache.status, "running");

  metrics::MetricsCache sparse;
  metrics::record_sample(sparse, t0, ok_sample());
  // At 299 seconds the first sample is still kept; one second later it is exactly 300 seconds old
  // and is dropped, which leaves the samples of seconds 299 and 300.
  metrics::record_sample(sparse, t0 + std::chrono::seconds(299), ok_sample());
  EXPECT_EQ(sparse.samples.size(), 2u);
  metrics::record_sample(sparse, t0 + std::chrono::seconds(300), ok_sample());
  EXPECT_EQ(sparse.samples.size(), 2u);  // the 300-second-old one went

  auto last = sparse.samples.back().first;
  // 15 seconds still counts as running and one millisecond more does not, so the limit itself is
  // included.
  EXPECT_EQ(metrics::effective_status(sparse, last + std::chrono::seconds(15)), "running");
  EXPECT_EQ(metrics::effective_status(sparse, last + std::chrono::milliseconds(15001)), "stale");
  // A stopped sampler stays "stopped" however old its last sample is; age matters only while it
  // counts as running.
  sparse.status = "stopped";
  EXPECT_EQ(metrics::effective_status(sparse, last + std::chrono::hours(1)), "stopped");

  // A failed sample is stored like any other and also sets the status of the cache.
  metrics::record_sample(sparse, last, metrics::failure_sample("samplerPanicked"));
  EXPECT_EQ(sparse.status, "unavailable");
}

TEST(MetricsPreference, FileDecidesWhetherDiagnosticsRun) {
  struct Case {
    std::optional<std::string> content;
    bool enabled;
    std::string status;
  };
  // A missing file means enabled. A file that exists has to be one valid object with a single
  // boolean "enabled": broken text, a string value, a repeated key or trailing text all turn
  // diagnostics off. Other keys are allowed.
  std::vector<Case> cases = {
      {std::nullopt, true, "starting"},
      {R"({"enabled":false})", false, "disabled"},
      {R"({"enabled":true, "other": 1})", true, "starting"},
      {"garbage", false, "disabled"},
      {R"({"enabled":"yes"})", false, "disabled"},
      {R"({"enabled":true,"enabled":false})", false, "disabled"},
      {R"({"enabled":true} x)", false, "disabled"},
  };
  for (auto& c : cases) {
    ScratchDir dir("metrics");
    auto pref = dir / "performance-diagnostics.json";
    if (c.content) write_file(pref, *c.content);
    metrics::SamplerOptions options;
    options.preference_path = pref;
    // Far longer than the test, so no second pass falls into it.
    options.period = std::chrono::hours(1);
    // Atomic because the sampler's thread counts while the test reads.
    std::atomic<int> passes{0};
    options.collect = [&](metrics::SamplerContext&) {
      ++passes;
      return ok_sample();
    };
    auto state = metrics::start_sampler(options);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*metrics::performance_diagnostics_enabled(**state), c.enabled) << c.content.value_or("(none)");
    {
      // The sampler's thread writes the status under the same mutex.
      std::lock_guard lock((*state)->cache->mutex);
      // the thread may already have recorded its first sample
      if (c.enabled)
        EXPECT_TRUE((*state)->cache->status == "starting" || (*state)->cache->status == "running");
      else
        EXPECT_EQ((*state)->cache->status, c.status);
    }
    // Waits at most about a second, 500 times 2 ms, for the first pass. With diagnostics off there
    // is none to wait for, and the loop ends at once.
    for (int i = 0; c.enabled && passes == 0 && i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    metrics::mark_stopped(**state);
    // A disabled preference must keep even the first pass from running.
    EXPECT_EQ(passes.load() > 0, c.enabled);
  }
}

// A preference that cannot even be examined is no missing file: the desktop
// starts with diagnostics off and says why, once.
TEST(MetricsPreference, UnexaminableFileTurnsTheDesktopsDiagnosticsOff) {
  ScratchDir home("metrics-desk");
  const auto pref = home.path() / ".orvane-desk" / "performance-diagnostics.json";
  fs::create_directories(pref.parent_path());
  fs::create_symlink(pref.filename(), pref);  // a link to itself: ELOOP
  testing_support::DeskProcess desk(home.path());
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  // Both commands below are called through this page, so they get their answers from the running
  // program and not from functions linked into the test.
  ASSERT_TRUE(page->open());
  auto enabled = page->call("performance_diagnostics_enabled");
  EXPECT_EQ(enabled["payload"], false) << enabled.dump();
  EXPECT_EQ(page->call("performance_diagnostics")["payload"]["status"], "disabled");

  std::vector<std::string> lines;
  std::istringstream err(desk.stderr_text());
  // Keeps only the lines with the metrics prefix, so other output of the program does not disturb
  // the count.
  for (std::string line; std::getline(err, line);)
    if (line.starts_with("[metrics] ")) lines.push_back(line);
  // One line although the page has asked about the preference twice.
  ASSERT_EQ(lines.size(), 1u) << desk.stderr_text();
  EXPECT_TRUE(lines[0].starts_with("[metrics] read diagnostics preference: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("; diagnostics disabled")) << lines[0];
  EXPECT_TRUE(fs::is_symlink(pref));  // left as it was
}

TEST(MetricsPreference, ParseErrorsNameTheProblem) {
  EXPECT_EQ(metrics::parse_diagnostics_preference("{}").error(), "missing field `enabled`");
  // A repeated key is refused even when both values agree.
  EXPECT_EQ(metrics::parse_diagnostics_preference(R"({"enabled":true,"enabled":true})").error(),
            "duplicate field `enabled`");
  // White space around the object is allowed, unlike other trailing text.
  EXPECT_TRUE(*metrics::parse_diagnostics_preference(" {\"enabled\":true} \n"));
}

// Keeps the events that a command sends, so a test can check how many there were and what they
// carried.
class Recorder : public event_sink::EmitTarget {
 public:
  void emit(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mutex);
    // Copies both views into strings, since the text behind them need not outlive the call.
    events.emplace_back(name, payload);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(MetricsCommands, EnableDisableAndReport) {
  ScratchDir dir("metrics");
  auto pref = dir / "performance-diagnostics.json";
  write_file(pref, R"({"enabled":false})");
  metrics::SamplerOptions options;
  options.preference_path = pref;
  // Longer than the 200 ms that two readings must be apart, so the second pass can already give a
  // rate.
  options.period = std::chrono::milliseconds(250);
  auto state = *metrics::start_sampler(options);
  Recorder rec;

  // The current figures are refused while diagnostics are off, but the report is still given and
  // says "disabled", with no samples and a null CPU count.
  EXPECT_EQ(metrics::app_metrics(*state).error(), "metrics diagnostics disabled");
  auto report = *metrics::performance_diagnostics(*state);
  EXPECT_EQ(report["status"], "disabled");
  EXPECT_EQ(report["logicalCpuCount"], nullptr);
  EXPECT_TRUE(report["samples"].empty());
  EXPECT_EQ(report["os"], "linux");
  EXPECT_EQ(report["limitations"].size(), 11u);
  // Collected in the order the object holds them, so the comparison covers the order of the keys
  // as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "enabled", "os", "arch", "logicalCpuCount",
                                             "sessionStartedAtMs", "generatedAtMs", "samplingIntervalMs",
                                             "retentionMs", "sampleCapacity", "processLimit", "persistence",
                                             "status", "limitations", "samples"}));

  // the same value: file rewritten, event sent, nothing else
  testing_support::write_file(pref, "stale");
  // The file holds "stale" at this point, so finding the JSON in it afterwards proves it was
  // written although the value did not change.
  EXPECT_FALSE(*metrics::set_performance_diagnostics_enabled(*state, false, rec));
  EXPECT_EQ(testing_support::read_file(pref), R"({"enabled":false})");
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].second, R"({"enabled":false})");

  EXPECT_TRUE(*metrics::set_performance_diagnostics_enabled(*state, true, rec));
  EXPECT_EQ(testing_support::read_file(pref), R"({"enabled":true})");
  // real passes over the real /proc: the second one has a CPU rate
  util::Result<nlohmann::ordered_json> m = util::fail("");
  // Up to five seconds, 500 times 10 ms. Failures on the way are expected, since the first pass
  // has no rate yet.
  for (int i = 0; i < 500; ++i) {
    m = metrics::app_metrics(*state);
    if (m) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_GT((*m)["memoryBytes"].get<std::uint64_t>(), 0u);

  metrics::mark_stopped(*state);
  // After the stop the preference can no longer be changed, and the figures are refused with a
  // text of their own.
  EXPECT_EQ(metrics::set_performance_diagnostics_enabled(*state, false, rec).error(),
            "metrics sampler is stopped");
  EXPECT_EQ(metrics::app_metrics(*state).error(), "metrics sampler is stale or stopped");
}

TEST(MetricsCommands, PanickingPassEndsTheSampler) {
  ScratchDir dir("metrics");
  metrics::SamplerOptions options;
  options.preference_path = dir / "performance-diagnostics.json";
  options.period = std::chrono::milliseconds(5);
  std::atomic<int> passes{0};
  options.collect = [&](metrics::SamplerContext&) -> metrics::Sample {
    // The counter goes up before the throw, so passes reaches 3 does not yet mean that the failure
    // has been recorded.
    if (++passes == 3) throw std::runtime_error("boom");
    return ok_sample();
  };
  auto state = *metrics::start_sampler(options);
  for (int i = 0; i < 400 && passes < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Gives the thread time to store the failure. It is also ten periods of 5 ms, in which a sampler
  // still alive would have made a fourth pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(state->cache->mutex);
    // Two good samples and the one that stands for the exception.
    ASSERT_EQ(state->cache->samples.size(), 3u);
    EXPECT_EQ(state->cache->samples.back().second.error, "samplerPanicked");
    EXPECT_EQ(state->cache->status, "unavailable");
  }
  EXPECT_EQ(passes.load(), 3);
  // The error of the last sample is passed on to the caller as it is.
  EXPECT_EQ(metrics::app_metrics(*state).error(), "samplerPanicked");
}

// The first pass waits its delay and the second keeps the period's schedule;
// a stop during the delay ends the sampler at once.
TEST(MetricsCommands, FirstPassWaitsItsDelay) {
  ScratchDir dir("metrics");
  metrics::SamplerOptions options;
  options.preference_path = dir / "performance-diagnostics.json";
  options.period = std::chrono::milliseconds(600);
  options.first_delay = std::chrono::milliseconds(400);
  // Guards the vector below, which the sampler's thread fills while the test looks at its size.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> passes;
  options.collect = [&](metrics::SamplerContext&) -> metrics::Sample {
    std::lock_guard lock(mutex);
    passes.push_back(std::chrono::steady_clock::now());
    return ok_sample();
  };
  auto start = std::chrono::steady_clock::now();
  auto state = *metrics::start_sampler(options);
  // At most about four seconds, although two passes need little more than 600 ms.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(mutex);
      if (passes.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  metrics::mark_stopped(*state);
  ASSERT_GE(passes.size(), 2u);
  EXPECT_GE(passes[0] - start, std::chrono::milliseconds(400));
  EXPECT_GE(passes[1] - start, std::chrono::milliseconds(600));
  // One period after the start, not after the first pass.
  EXPECT_LT(passes[1] - passes[0], std::chrono::milliseconds(550));

  // The same options with the same stub are used again, now with a delay of a minute. The stop has
  // to cut that wait short: it must return within 5 seconds and no pass may have run.
  options.first_delay = std::chrono::seconds(60);
  passes.clear();
  auto waiting = *metrics::start_sampler(options);
  auto stop_at = std::chrono::steady_clock::now();
  metrics::mark_stopped(*waiting);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(5));
  EXPECT_TRUE(passes.empty());
}

}  // namespace
