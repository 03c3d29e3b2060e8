// The performance sampler: a short in-memory history of the application's
// memory and processor use, one collection pass every 5 seconds on its own
// thread while diagnostics are enabled. Nothing measured reaches the disk.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/sysinfo.hpp"
#include "util/arg_record.hpp"
#include "util/result.hpp"

namespace event_sink { class EmitTarget; }

namespace metrics {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;

constexpr std::size_t kSampleCapacity = 60;
constexpr std::uint64_t kRetentionSeconds = 300;
constexpr std::size_t kProcessLimit = 32;
constexpr std::chrono::seconds kStaleAfter{15};

struct ProcessSample {
  std::uint32_t pid = 0;
  std::string role;         // "main", "child", "webkit-gpu-candidate", "webkit-content-candidate"
  std::string attribution;  // "main", "appDescendant", "unattributedCandidate"
  std::optional<std::uint64_t> memory_bytes;
  std::optional<float> cpu_percent;
  std::string cpu_status = "unavailable";  // "baseline", "available", "unavailable"
};

struct Sample {
  std::uint64_t timestamp_ms = 0;
  std::uint64_t sample_duration_ms = 0;
  std::optional<unsigned> logical_cpu_count;
  std::optional<float> system_cpu_percent;
  std::optional<std::uint64_t> system_memory_total_bytes;
  std::optional<std::uint64_t> system_memory_available_bytes;
  std::optional<std::uint64_t> swap_used_bytes;
  std::string status = "unavailable";
  std::optional<std::string> error;
  std::optional<std::uint64_t> main_memory_bytes;
  std::optional<float> main_cpu_percent;
  std::vector<ProcessSample> processes;
  unsigned omitted_app_process_count = 0;
  unsigned omitted_candidate_process_count = 0;
};

nlohmann::ordered_json to_json(const ProcessSample& p);
nlohmann::ordered_json to_json(const Sample& s);

std::uint64_t now_ms();

struct CpuBaseline {
  std::uint64_t start_time = 0;
  std::uint64_t cpu_time_ms = 0;
  Instant taken_at;
};

struct SamplerContext {
  explicit SamplerContext(platform::sysinfo::ProcFs s) : system(std::move(s)) {}
  platform::sysinfo::ProcFs system;
  std::optional<platform::sysinfo::CpuTimes> last_cpu_times;  // the persistent CPU reading
  std::optional<Instant> last_cpu_refresh;
  std::map<std::uint32_t, CpuBaseline> baselines;
  std::uint32_t main_pid = 0;
  std::function<Instant()> clock = [] { return MonoClock::now(); };
};

struct ProcessCandidate {
  int priority = 0;
  ProcessSample sample;
};

std::optional<ProcessCandidate> classify_webview_process(
    std::uint32_t main_pid, const std::unordered_set<std::uint32_t>& descendants,
    const platform::sysinfo::ProcessEntry& entry);

// One collection pass. Never throws for data it cannot read: that becomes an
// "unavailable" sample with its error code.
Sample collect_sample(SamplerContext& context);

struct MetricsCache {
  std::mutex mutex;
  std::deque<std::pair<Instant, Sample>> samples;
  std::string status;
  std::uint64_t started_at_ms = 0;
  bool enabled = false;
};

// Stop signal: at most one message, and a dropped sender counts as one.
struct StopChannel {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
  void send();
  bool poll();
  bool wait_for(std::chrono::nanoseconds timeout);
};

struct SamplerOptions {
  std::filesystem::path preference_path;  // empty: the application home's file
  std::filesystem::path proc_root = "/proc";
  std::uint32_t main_pid = 0;  // 0: this process
  std::chrono::nanoseconds period = std::chrono::seconds(5);
  // How long the first sweep waits; the second still comes one period after
  // the start, so the first CPU figure is ready no later.
  std::chrono::nanoseconds first_delay{0};
  // How long after the start the sampler's thread is made (the first delay
  // counts from then): start-up need not make it on the way to its first answer.
  std::chrono::nanoseconds thread_after{0};
  std::function<Instant()> clock;  // monotonic clock; default steady_clock
  // Runs in place of a collection pass (tests use it to make a pass fail).
  std::function<Sample(SamplerContext&)> collect;
};

class MetricsState {
 public:
  ~MetricsState();
  std::filesystem::path preference_path;
  std::shared_ptr<MetricsCache> cache = std::make_shared<MetricsCache>();

  struct Worker {
    std::shared_ptr<StopChannel> stop;
    std::thread thread;
  };
  struct Lifecycle {
    std::optional<Worker> worker;
    bool started = false;
    bool stopped = false;
  };
  std::mutex lifecycle_mutex;
  Lifecycle lifecycle;
  std::mutex transition;

  SamplerOptions options;
  Instant now() const { return options.clock ? options.clock() : MonoClock::now(); }
};

util::Result<std::shared_ptr<MetricsState>> start_sampler(SamplerOptions options = {});
util::Result<bool> spawn_sampler_thread(MetricsState& state);
void stop_sampler_thread(MetricsState& state, bool flag);
void mark_stopped(MetricsState& state);
util::Result<bool> performance_diagnostics_enabled(MetricsState& state);
// The cache must be locked by the caller.
void record_sample(MetricsCache& cache, Instant instant, Sample sample);
std::string effective_status(const MetricsCache& cache, Instant now);
util::Result<bool> parse_diagnostics_preference(std::string_view bytes);
Sample failure_sample(std::string error);

// Commands.
util::Result<nlohmann::ordered_json> app_metrics(MetricsState& state);
util::Result<nlohmann::ordered_json> performance_diagnostics(MetricsState& state);
util::Result<bool> set_performance_diagnostics_enabled(MetricsState& state, bool enabled,
                                                       event_sink::EmitTarget& emitter);

using util::strict_json::Read;
using util::strict_json::Value;
// performance_diagnostics_set_enabled's record.
struct DiagnosticsEnabledArgs {
  bool enabled = false;  // required
};
Read<DiagnosticsEnabledArgs> read_diagnostics_enabled_args(const Value& args);

}  // namespace metrics
