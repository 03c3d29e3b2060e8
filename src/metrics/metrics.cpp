/*
 * Samples memory and processor use on a worker thread, keeps a bounded history in a shared cache,
 * and answers commands from that cache. start_sampler reads the saved preference and starts the
 * worker, at once or after a delay; each pass of sampler_loop runs collect_sample and hands the
 * result to record_sample. The worker shares the cache and a stop channel but holds no reference
 * to MetricsState. Three mutexes divide the work: transition serialises switching and stopping,
 * lifecycle_mutex guards the worker's flags, and the cache's mutex guards the history. Where they
 * nest, they are taken in that order, and the worker must be joined without the cache's mutex
 * held.
 */
#include "metrics/metrics.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "platform/file_read.hpp"
#include "settings/atomic_write.hpp"
#include "util/json_member.hpp"
#include "util/diag.hpp"

namespace metrics {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Rounds down, so 1,999,999 ns gives 1. A negative span gives 0 instead of wrapping to a huge
// unsigned number.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0;
  return std::uint64_t(d.count() / 1'000'000);
}

}  // namespace

// Unknown figures are written as null under their usual key, so a reader can tell "not measured"
// from zero. ordered_json keeps the keys in the order they are assigned here.
ordered_json to_json(const ProcessSample& p) {
  ordered_json j;
  j["pid"] = p.pid;
  j["role"] = p.role;
  j["attribution"] = p.attribution;
  j["memoryBytes"] = util::json_or_null<ordered_json>(p.memory_bytes);
  j["cpuPercent"] = util::json_or_null<ordered_json>(p.cpu_percent);
  j["cpuStatus"] = p.cpu_status;
  return j;
}

ordered_json to_json(const Sample& s) {
  ordered_json j;
  j["timestampMs"] = s.timestamp_ms;
  j["sampleDurationMs"] = s.sample_duration_ms;
  j["logicalCpuCount"] = util::json_or_null<ordered_json>(s.logical_cpu_count);
  j["systemCpuPercent"] = util::json_or_null<ordered_json>(s.system_cpu_percent);
  j["systemMemoryTotalBytes"] = util::json_or_null<ordered_json>(s.system_memory_total_bytes);
  j["systemMemoryAvailableBytes"] = util::json_or_null<ordered_json>(s.system_memory_available_bytes);
  j["swapUsedBytes"] = util::json_or_null<ordered_json>(s.swap_used_bytes);
  j["status"] = s.status;
  j["error"] = util::json_or_null<ordered_json>(s.error);
  j["mainMemoryBytes"] = util::json_or_null<ordered_json>(s.main_memory_bytes);
  j["mainCpuPercent"] = util::json_or_null<ordered_json>(s.main_cpu_percent);
  // Made explicitly as an array, because a default-constructed value would be written as null when
  // the sample lists no process.
  ordered_json procs = ordered_json::array();
  for (auto& p : s.processes) procs.push_back(to_json(p));
  j["processes"] = std::move(procs);
  j["omittedAppProcessCount"] = s.omitted_app_process_count;
  j["omittedCandidateProcessCount"] = s.omitted_candidate_process_count;
  return j;
}

// Wall-clock time for display. Ages and rates are worked out from the monotonic Instant instead,
// since the wall clock can be set back or forward.
std::uint64_t now_ms() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : std::uint64_t(ms);
}

std::optional<ProcessCandidate> classify_webview_process(std::uint32_t main_pid,
                                                         const std::unordered_set<std::uint32_t>& descendants,
                                                         const platform::sysinfo::ProcessEntry& entry) {
  ProcessCandidate c;
  c.sample.pid = entry.pid;
  // The order of the tests matters. The main process is also in descendants, so it must be
  // recognised first, and a WebKit process that descends from main is reported as a child, not as
  // an unattributed candidate.
  if (entry.pid == main_pid) {
    c.priority = 0;
    c.sample.role = "main";
    c.sample.attribution = "main";
  } else if (descendants.count(entry.pid)) {
    c.priority = 1;
    c.sample.role = "child";
    c.sample.attribution = "appDescendant";
  } else if (entry.name == "com.apple.WebKit.GPU" || entry.name == "WebKitGPUProcess") {
    c.priority = 2;
    c.sample.role = "webkit-gpu-candidate";
    c.sample.attribution = "unattributedCandidate";
  } else if (entry.name == "com.apple.WebKit.WebContent" || entry.name == "WebKitWebProcess" ||
             entry.name == "WebKitWebProces") {
    // Linux keeps a process's short name to 15 characters, so WebKitWebProcess can appear as
    // WebKitWebProces; both spellings are accepted. A match on the name does not show whose
    // process it is, hence the weaker attribution.
    c.priority = 2;
    c.sample.role = "webkit-content-candidate";
    c.sample.attribution = "unattributedCandidate";
  } else {
    return std::nullopt;
  }
  return c;
}

// The context carries the earlier CPU readings from pass to pass, so the same one must be handed
// in each time; a fresh one yields memory figures but no percentages.
Sample collect_sample(SamplerContext& ctx) {
  Sample sample;
  sample.timestamp_ms = now_ms();
  // Status starts as "unavailable", so an early return below needs no further work: it reports
  // this error together with whatever system figures were already read.
  sample.error = "processRefreshFailed";

  // Memory: read afresh every pass so no figure is stale.
  if (auto mem = ctx.system.memory()) {
    if (mem->total != 0) {
      sample.system_memory_total_bytes = mem->total;
      std::uint64_t used = mem->total >= mem->available ? mem->total - mem->available : 0;
      // If available exceeds total, the two figures contradict each other: the total is still
      // reported, but available stays null.
      if (mem->available <= mem->total && !(mem->available == 0 && used == 0))
        sample.system_memory_available_bytes = mem->available;
    }
    if (mem->swap_total != 0 && mem->swap_used <= mem->swap_total) sample.swap_used_bytes = mem->swap_used;
  }

  // Machine-wide CPU: the difference between this reading and the last one.
  {
    Instant t = ctx.clock();
    unsigned count = ctx.system.logical_cpu_count();
    auto times = ctx.system.cpu_times();
    double u = std::nan("");
    if (times) {
      // On the first pass the difference is taken from zero, so u is an average over the whole
      // life of the counters. It is not published, because last_cpu_refresh is still empty at that
      // point.
      auto prev = ctx.last_cpu_times.value_or(platform::sysinfo::CpuTimes{});
      if (times->total > prev.total && times->idle >= prev.idle) {
        double d_total = double(times->total - prev.total);
        double d_idle = double(times->idle - prev.idle);
        // The busy share is what remains after idle time. If total rises from 1000 to 1400 and
        // idle from 800 to 1100, then 300 / 400 is 75% idle and u is 25.
        u = 100.0 - d_idle / d_total * 100.0;
      }
      ctx.last_cpu_times = times;
    }
    if (count != 0) sample.logical_cpu_count = count;
    if (count != 0 && std::isfinite(u) && u >= 0.0 && u <= 100.0) {
      // Readings less than 200 ms apart are too close for a usable figure, so none is given, but
      // the time still moves forward to this reading.
      if (ctx.last_cpu_refresh && t - *ctx.last_cpu_refresh >= std::chrono::milliseconds(200))
        sample.system_cpu_percent = float(u);
      ctx.last_cpu_refresh = t;
    } else {
      // A failed or implausible reading breaks the chain: the next good one serves as a new
      // starting point and publishes no percentage.
      ctx.last_cpu_refresh.reset();
    }
  }

  // The whole process table, names and parents only.
  auto index = ctx.system.processes();
  bool main_present =
      std::any_of(index.begin(), index.end(), [&](const auto& e) { return e.pid == ctx.main_pid; });
  if (index.empty() || !main_present) {
    // Without the main process in the table nothing can be attributed, so the per-process
    // baselines go too and the next successful pass starts them afresh.
    ctx.baselines.clear();
    return sample;
  }

  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (auto& e : index)
    if (e.ppid) children[*e.ppid].push_back(e.pid);

  // Walks the tree down from the main process with an explicit stack. A pid is pushed only when
  // its insertion is new, so the walk ends even if the parent links read from the table form a
  // loop.
  std::unordered_set<std::uint32_t> descendants{ctx.main_pid};
  std::vector<std::uint32_t> stack{ctx.main_pid};
  while (!stack.empty()) {
    auto id = stack.back();
    stack.pop_back();
    if (auto it = children.find(id); it != children.end()) {
      for (auto c : it->second)
        if (descendants.insert(c).second) stack.push_back(c);
    }
  }

  std::vector<ProcessCandidate> candidates;
  for (auto& e : index)
    if (auto c = classify_webview_process(ctx.main_pid, descendants, e)) candidates.push_back(std::move(*c));
  // Main comes first, then descendants, then name matches, each group by rising pid. Both the
  // budget and the output follow this order, so the same set of processes gives the same list.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.sample.pid < b.sample.pid;
  });

  // The budget: reserve two places for each kind of candidate, then fill in order.
  std::unordered_set<std::uint32_t> chosen;
  chosen.reserve(kProcessLimit);
  // With main, 40 children, three GPU candidates and one content candidate, this loop reserves two
  // GPU places and one content place. The next loop adds main and 28 children to reach 32, leaving
  // 12 app processes and one candidate counted as omitted.
  for (const char* role : {"webkit-gpu-candidate", "webkit-content-candidate"}) {
    int taken = 0;
    for (auto& c : candidates) {
      if (taken == 2) break;
      if (c.sample.role == role) {
        chosen.insert(c.sample.pid);
        ++taken;
      }
    }
  }
  // Choosing a reserved pid again does not use up a place, since chosen is a set. Main is first in
  // order and at most four places are reserved before it, so it always gets in.
  for (auto& c : candidates) {
    if (chosen.size() >= kProcessLimit) break;
    chosen.insert(c.sample.pid);
  }

  std::vector<ProcessSample> listed;
  for (auto& c : candidates) {
    if (chosen.count(c.sample.pid)) {
      listed.push_back(c.sample);
    } else if (c.priority <= 1) {
      ++sample.omitted_app_process_count;
    } else {
      ++sample.omitted_candidate_process_count;
    }
  }

  // CPU and memory of the listed processes only.
  std::vector<std::optional<platform::sysinfo::ProcessTimes>> times;
  times.reserve(listed.size());
  std::size_t updated = 0;
  for (auto& p : listed) {
    times.push_back(ctx.system.times(p.pid));
    if (times.back()) ++updated;
  }
  // Not one listed process could be read, so the pass counts as a failed refresh and its processes
  // are left out of the sample.
  if (updated == 0) {
    ctx.baselines.clear();
    return sample;
  }

  // One instant is shared by all the processes of this pass, taken after their counters were read;
  // each baseline stores it as the start of the next interval.
  Instant now = ctx.clock();
  std::unordered_set<std::uint32_t> refreshed;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    auto& p = listed[i];
    auto& t = times[i];
    // Zero resident memory is treated as unreadable: memory and CPU stay null, and the pid is
    // missing from refreshed, so its baseline is dropped below.
    if (t && t->rss_bytes != 0) {
      p.memory_bytes = t->rss_bytes;
      refreshed.insert(p.pid);
      // Without a start time a reused pid could not be told from the same process, so no CPU
      // figure is derived. The memory figure still stands.
      if (t->start_time_s == 0) {
        ctx.baselines.erase(p.pid);
        p.cpu_status = "unavailable";
      } else {
        std::optional<CpuBaseline> prev;
        if (auto it = ctx.baselines.find(p.pid); it != ctx.baselines.end()) prev = it->second;
        // prev is a copy, so the stored baseline can be replaced before the comparison. Each pass
        // therefore measures from the pass before it, not from the first sighting.
        ctx.baselines[p.pid] = CpuBaseline{t->start_time_s, t->cpu_time_ms, now};
        // A different start time under the same pid means another process has taken the number
        // over; subtracting its CPU time from the old one's would be meaningless.
        if (!prev || prev->start_time != t->start_time_s) {
          p.cpu_status = "baseline";
        } else if (t->cpu_time_ms < prev->cpu_time_ms) {
          // CPU time went backwards, which would wrap in the unsigned subtraction below. Dropping
          // the baseline makes the next pass begin a new one.
          ctx.baselines.erase(p.pid);
          p.cpu_status = "unavailable";
        } else if (now - prev->taken_at < std::chrono::milliseconds(200)) {
          p.cpu_status = "baseline";
        } else {
          double elapsed = std::chrono::duration<double>(now - prev->taken_at).count();
          // CPU milliseconds over elapsed milliseconds, relative to one core: 1500 ms used in 5 s
          // gives 30, and two cores kept fully busy for 5 s give 200.
          double pct = double(t->cpu_time_ms - prev->cpu_time_ms) / (elapsed * 1000.0) * 100.0;
          p.cpu_percent = float(pct);
          p.cpu_status = "available";
        }
      }
    }
    if (p.pid == ctx.main_pid) {
      sample.main_memory_bytes = p.memory_bytes;
      sample.main_cpu_percent = p.cpu_percent;
    }
  }
  // Forgets processes that have exited, were not listed or could not be read. This bounds the map,
  // and a process that returns must build a baseline again.
  std::erase_if(ctx.baselines, [&](const auto& kv) { return !refreshed.count(kv.first); });

  sample.processes = std::move(listed);
  // The main process's memory decides whether the sample is usable. Without it the sample stays
  // "unavailable", though the other processes remain listed.
  if (sample.main_memory_bytes) {
    sample.status = "available";
    sample.error.reset();
  } else {
    sample.error = "mainProcessUnavailable";
  }
  return sample;
}

// ---- stop channel -------------------------------------------------------------

void StopChannel::send() {
  {
    // The flag is set under the mutex so that a waiter between testing it and going to sleep
    // cannot miss the wake-up.
    std::lock_guard lock(mutex);
    signalled = true;
  }
  cv.notify_all();
}

bool StopChannel::poll() {
  // Reading does not clear the flag: once sent, the stop holds for every later poll and wait_for.
  std::lock_guard lock(mutex);
  return signalled;
}

bool StopChannel::wait_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex);
  // Returns true when a stop was signalled and false when the time ran out. The predicate covers
  // spurious wake-ups and a stop sent before the wait began.
  return cv.wait_for(lock, timeout, [&] { return signalled; });
}

// ---- cache --------------------------------------------------------------------

Sample failure_sample(std::string error) {
  // The measurements stay null and the process list empty. The error code given here is what
  // app_metrics later returns as its refusal.
  Sample s;
  s.timestamp_ms = now_ms();
  s.status = "unavailable";
  s.error = std::move(error);
  return s;
}

void record_sample(MetricsCache& cache, Instant instant, Sample sample) {
  while (!cache.samples.empty()) {
    auto oldest = cache.samples.front().first;
    std::uint64_t age = oldest > instant ? 0
                                         : std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                                             instant - oldest)
                                                             .count());
    // Makes room before appending: old entries go until at most 59 remain and the oldest is under
    // 300 whole seconds old. Ages are cut to seconds, so 299.9 s is kept and 300 s is dropped. An
    // entry later than instant counts as age 0.
    if (cache.samples.size() <= kSampleCapacity - 1 && age <= kRetentionSeconds - 1) break;
    cache.samples.pop_front();
  }
  // Overwrites whatever status was set before, so a lasting status such as "stopped" or "disabled"
  // must be written after the worker has been joined.
  cache.status = sample.status == "unavailable" ? "unavailable" : "running";
  cache.samples.emplace_back(instant, std::move(sample));
}

std::string effective_status(const MetricsCache& cache, Instant now) {
  // Staleness is worked out on reading, since a stuck or ended worker could not report it itself.
  // A newest sample exactly 15 s old is still fresh, and "stopped" takes precedence.
  if (cache.status != "stopped" && !cache.samples.empty() && now - cache.samples.back().first > kStaleAfter)
    return "stale";
  return cache.status;
}

util::Result<bool> parse_diagnostics_preference(std::string_view bytes) {
  // The library's parsed document would silently keep one value of a repeated key, so the callback
  // watches the keys as they arrive. {"enabled":true,"enabled":false} is refused.
  std::optional<bool> enabled;
  std::string duplicate;
  int depth = 0;
  auto cb = [&](int d, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    (void)d;
    if (ev == nlohmann::json::parse_event_t::object_start || ev == nlohmann::json::parse_event_t::array_start)
      ++depth;
    if (ev == nlohmann::json::parse_event_t::object_end || ev == nlohmann::json::parse_event_t::array_end)
      --depth;
    // Depth 1 is the outermost object, so an "enabled" inside a nested object is neither counted
    // as a duplicate nor taken as the setting.
    if (ev == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "enabled") {
      if (enabled.has_value() || !duplicate.empty()) duplicate = "enabled";
      enabled = false;  // placeholder until the value arrives
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes.begin(), bytes.end(), cb);
  } catch (const nlohmann::json::parse_error& e) {
    return util::fail(e.what());
  }
  // Checked after parsing has finished, so a syntax error is reported in preference to a
  // duplicate. Other keys are ignored.
  if (!duplicate.empty()) return util::fail("duplicate field `enabled`");
  if (!doc.is_object()) return util::fail("invalid type: expected struct DiagnosticsPreference");
  auto it = doc.find("enabled");
  if (it == doc.end()) return util::fail("missing field `enabled`");
  if (!it->is_boolean()) return util::fail("invalid type: expected a boolean");
  return it->get<bool>();
}

// ---- life cycle ---------------------------------------------------------------

namespace {

// Everything the worker needs, moved into its thread. Leaving MetricsState out lets the state be
// destroyed, and its destructor join the worker, without the worker keeping it alive.
struct StartRecord {
  std::shared_ptr<StopChannel> stop;
  SamplerContext context;
  std::chrono::nanoseconds period;
  std::shared_ptr<MetricsCache> cache;
  std::function<Sample(SamplerContext&)> collect;
  std::function<Instant()> clock;
  std::chrono::nanoseconds first_delay{0};
};

void sampler_loop(StartRecord rec) {
  if (rec.first_delay.count() > 0 && rec.stop->wait_for(rec.first_delay)) return;
  bool first = true;
  for (;;) {
    if (rec.stop->poll()) return;
    Instant start = MonoClock::now();
    Sample sample;
    bool panicked = false;
    try {
      // Collection runs without the cache's mutex, so commands can be answered from earlier
      // samples while the process table is being read.
      sample = rec.collect ? rec.collect(rec.context) : collect_sample(rec.context);
    } catch (...) {
      // An exception must not leave the thread function, as that would end the program. It becomes
      // one last failure sample, after which the loop ends.
      sample = failure_sample("samplerPanicked");
      panicked = true;
    }
    sample.sample_duration_ms = whole_ms(MonoClock::now() - start);
    {
      std::lock_guard lock(rec.cache->mutex);
      record_sample(*rec.cache, rec.clock ? rec.clock() : MonoClock::now(), std::move(sample));
    }
    if (panicked) return;
    auto wait = rec.period;
    // The first wait is shortened by the delay already spent: with a period of 5 s and a delay of
    // 2 s it is 3 s. A delay longer than the period gives 0, not a negative wait.
    if (first) wait = std::max(std::chrono::nanoseconds(0), rec.period - rec.first_delay);
    first = false;
    if (rec.stop->wait_for(wait)) return;
  }
}

}  // namespace

util::Result<std::shared_ptr<MetricsState>> start_sampler(SamplerOptions options) {
  auto state = std::make_shared<MetricsState>();
  state->options = std::move(options);
  state->preference_path = state->options.preference_path.empty()
                               ? paths::app_home_dir() / "performance-diagnostics.json"
                               : state->options.preference_path;
  // A missing file leaves diagnostics on. A file that cannot be read or parsed, an empty one
  // included, turns them off for this run and is left as it is.
  bool enabled = true;
  {
    namespace fr = platform::file_read;
    // Only a file that is not there counts as missing: one that cannot even
    // be examined (a link loop, a folder without search right) is a read error.
    std::optional<std::string> message;
    auto text = fr::read_optional(state->preference_path, fr::kMaxRecordBytes);
    if (!text) {
      message = "read diagnostics preference: " + fr::reason(text.error());
    } else if (*text) {
      if (auto parsed = parse_diagnostics_preference(**text)) enabled = *parsed;
      else message = "parse diagnostics preference: " + parsed.error();
    }
    if (message) {
      enabled = false;
      diag::warn(diag::Component::metrics, "{}; diagnostics disabled", message->c_str());
    }
  }
  {
    // The cache must be set up before any worker starts, because spawn_sampler_thread reads
    // enabled from it and a first sample may arrive at once.
    std::lock_guard lock(state->cache->mutex);
    state->cache->samples.clear();
    state->cache->started_at_ms = now_ms();
    state->cache->enabled = enabled;
    state->cache->status = enabled ? "starting" : "disabled";
  }
  if (enabled && state->options.thread_after > std::chrono::nanoseconds::zero())
    // Taken as a switch of the setting is: a stop or a start asked for
    // meanwhile is what the lifecycle then holds.
    runtime::spawn_after(state->options.thread_after, [weak = std::weak_ptr(state)] {
      auto alive = weak.lock();
      if (!alive) return;
      std::lock_guard transition(alive->transition);
      (void)spawn_sampler_thread(*alive);
    });
  else if (enabled)
    (void)spawn_sampler_thread(*state);
  return state;
}

util::Result<bool> performance_diagnostics_enabled(MetricsState& state) {
  std::lock_guard lock(state.cache->mutex);
  return state.cache->enabled;
}

util::Result<bool> spawn_sampler_thread(MetricsState& state) {
  // Built before any lock is taken. Each new worker gets a fresh context, so CPU baselines do not
  // survive switching off and on.
  SamplerContext context(platform::sysinfo::ProcFs(state.options.proc_root));
  context.main_pid = state.options.main_pid ? state.options.main_pid : std::uint32_t(::getpid());
  if (state.options.clock) context.clock = state.options.clock;

  std::lock_guard lock(state.lifecycle_mutex);
  auto& lc = state.lifecycle;
  // A result of false means there was nothing to start: a worker was already started, the state
  // has stopped for good, or diagnostics are off. This makes a delayed start harmless after a
  // switch has already started one.
  if (lc.started || lc.stopped) return false;
  // Takes the cache's mutex while lifecycle_mutex is held, so a caller must hold neither of them.
  bool enabled = TRY(performance_diagnostics_enabled(state));
  if (!enabled) return false;
  lc.started = true;
  auto stop = std::make_shared<StopChannel>();
  StartRecord rec{stop, std::move(context), state.options.period, state.cache, state.options.collect,
                  state.options.clock, state.options.first_delay};
  try {
    std::thread t([rec = std::move(rec)]() mutable {
      pthread_setname_np(pthread_self(), "performance-sam");  // 15 characters at most
      sampler_loop(std::move(rec));
    });
    lc.worker = MetricsState::Worker{stop, std::move(t)};
    return true;
  } catch (const std::system_error&) {
    std::lock_guard cache_lock(state.cache->mutex);
    // std::thread throws system_error when no thread can be created. The failure is also put in
    // the cache, since start_sampler ignores the returned result.
    record_sample(*state.cache, state.now(), failure_sample("samplerStartFailed"));
    return util::fail("metrics sampler could not start");
  }
}

void stop_sampler_thread(MetricsState& state, bool flag) {
  std::optional<MetricsState::Worker> worker;
  {
    std::lock_guard lock(state.lifecycle_mutex);
    // With flag true both marks are set and no later spawn can succeed; with false both are
    // cleared and the sampler may be started again.
    state.lifecycle.started = flag;
    state.lifecycle.stopped = flag;
    // The worker is taken out under the lock but joined after its release, so a slow last pass
    // does not block others from the lifecycle. A second call finds no worker and has nothing to
    // join.
    worker.swap(state.lifecycle.worker);
  }
  if (worker) {
    worker->stop->send();
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void mark_stopped(MetricsState& state) {
  std::lock_guard transition(state.transition);
  stop_sampler_thread(state, true);
  std::lock_guard lock(state.cache->mutex);
  // Written after the join, since a pass still under way would otherwise record its sample and set
  // the status back to "running".
  state.cache->status = "stopped";
}

MetricsState::~MetricsState() { mark_stopped(*this); }

// ---- commands -------------------------------------------------------------------

util::Result<ordered_json> app_metrics(MetricsState& state) {
  std::lock_guard lock(state.cache->mutex);
  auto& cache = *state.cache;
  // The refusals run from the broadest cause to the narrowest, so the caller gets the most basic
  // reason. The lock is held to the end because newest refers into the deque.
  if (!cache.enabled) return util::fail("metrics diagnostics disabled");
  auto status = effective_status(cache, state.now());
  if (status == "stale" || status == "stopped") return util::fail("metrics sampler is stale or stopped");
  if (cache.samples.empty()) return util::fail("metrics sample not ready");
  const Sample& newest = cache.samples.back().second;
  if (newest.status == "unavailable") return util::fail(newest.error.value_or("metrics unavailable"));
  if (!newest.main_memory_bytes) return util::fail("metrics memory unavailable");
  // Normal after a start: a percentage needs two readings of the main process at least 200 ms
  // apart, so the first sample has none.
  if (!newest.main_cpu_percent) return util::fail("metrics CPU baseline not ready");
  ordered_json j;
  j["memoryBytes"] = *newest.main_memory_bytes;
  j["cpuPercent"] = *newest.main_cpu_percent;
  return j;
}

namespace {
constexpr const char* kFacility = "procfs";

// These texts go out with the report and state limits as plain words. The 32 processes, the
// 5-second wait and the reserved places must be kept in step with the code by hand.
std::vector<std::string> limitations() {
  return {
      "CPU percentages use accumulated CPU-millisecond deltas over monotonic elapsed time, per logical core, "
      "and may exceed 100; null is not zero.",
      "systemCpuPercent is whole-machine utilization on a 0-100 scale, unlike per-process single-core "
      "percentages; its first sample is null.",
      fmt::format("System memory uses a fresh {} snapshot each sample to avoid stale values. Unknown or "
                  "inconsistent byte counts are null. Zero available RAM requires a nonzero used-memory reading "
                  "from the same snapshot. Zero swap capacity is ambiguous without {} error results and "
                  "conservatively reported as null; zero usage with nonzero swap capacity is valid.",
                  kFacility, kFacility),
      "swapUsedBytes is occupancy, not paging activity or a page-in/page-out rate; it cannot alone establish "
      "paging as the cause of high CPU.",
      "Only this run is retained in memory; no previous-session report is persisted.",
      "The 32-process budget reserves main plus up to two unattributed GPU and two unattributed content "
      "candidates. Remaining slots prefer descendants, then extra candidates. Unused reservations are "
      "backfilled; selection and output use stable PID ordering within each priority.",
      "WebKit name matches are discovery hints only; unattributed candidates may belong to other applications "
      "and are never app totals.",
      "Ancestry is a snapshot: reparented, short-lived and inaccessible processes may be absent; engines are "
      "generic child roles.",
      "Omission counts cover discovered matches excluded by the 32-process limit, not undiscoverable processes.",
      fmt::format("{} provides no per-field permission/error result; zero RSS is treated as unavailable, other "
                  "silent partial refresh failures cannot be ruled out.",
                  kFacility),
      "Sampling waits 5 seconds after each collection; scheduling and collection time may extend the interval. "
      "RSS is not unique memory and must not be summed as an app footprint.",
  };
}

const char* build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}
}  // namespace

util::Result<ordered_json> performance_diagnostics(MetricsState& state) {
  // Held while the whole report is built, so status and samples agree. The mutex is not recursive,
  // so enabled is read directly instead of through performance_diagnostics_enabled. Unlike
  // app_metrics, this also answers when diagnostics are off or stale.
  std::lock_guard lock(state.cache->mutex);
  auto& cache = *state.cache;
  ordered_json j;
  j["schemaVersion"] = 1;
  j["enabled"] = cache.enabled;
  j["os"] = "linux";
  j["arch"] = build_arch();
  j["logicalCpuCount"] =
      cache.samples.empty() ? ordered_json(nullptr) : util::json_or_null<ordered_json>(cache.samples.back().second.logical_cpu_count);
  j["sessionStartedAtMs"] = cache.started_at_ms;
  j["generatedAtMs"] = now_ms();
  // This and the retention below are literals: 300000 is kRetentionSeconds in milliseconds. A
  // change to the default period or the retention has to be repeated here.
  j["samplingIntervalMs"] = 5000;
  j["retentionMs"] = 300000;
  j["sampleCapacity"] = kSampleCapacity;
  j["processLimit"] = kProcessLimit;
  j["persistence"] = "currentSessionOnly";
  j["status"] = effective_status(cache, state.now());
  j["limitations"] = limitations();
  ordered_json samples = ordered_json::array();
  for (auto& [at, s] : cache.samples) samples.push_back(to_json(s));
  j["samples"] = std::move(samples);
  return j;
}

util::Result<bool> set_performance_diagnostics_enabled(MetricsState& state, bool enabled,
                                                       event_sink::EmitTarget& emitter) {
  // Held to the end, so that another switch, a delayed start or a final stop cannot run between
  // the steps. It also keeps the stopped check below valid after its own lock is released.
  std::lock_guard transition(state.transition);
  {
    std::lock_guard lock(state.lifecycle_mutex);
    if (state.lifecycle.stopped) return util::fail("metrics sampler is stopped");
  }
  std::error_code ec;
  fs::create_directories(state.preference_path.parent_path(), ec);
  if (ec) return util::fail("create diagnostics preference directory: " + ec.message());
  std::string body = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  // The file is written before anything else changes; if that fails, the sampler and the cache
  // stay as they were.
  TRY(settings::write_bytes_atomic(state.preference_path, body));
  bool current = TRY(performance_diagnostics_enabled(state));
  if (enabled != current) {
    // Joining first ensures that no late sample from the old worker lands in the cleared cache.
    // When the setting is unchanged, the worker and its history are left alone.
    stop_sampler_thread(state, false);
    {
      std::lock_guard lock(state.cache->mutex);
      state.cache->samples.clear();
      state.cache->enabled = enabled;
      state.cache->status = enabled ? "starting" : "disabled";
    }
    if (enabled) {
      // A failed start does not undo the switch: the setting stays on, the call succeeds, and the
      // cache holds one failure sample that explains it.
      if (auto r = spawn_sampler_thread(state); !r) {
        std::lock_guard lock(state.cache->mutex);
        state.cache->samples.clear();
        record_sample(*state.cache, state.now(), failure_sample("samplerStartFailed"));
      }
    }
  }
  // Sent even when the value did not change, with the same JSON text as the file. As transition is
  // still held, events go out in the order of the switches.
  emitter.emit("performance-diagnostics-enabled", body);
  return enabled;
}

}  // namespace metrics
