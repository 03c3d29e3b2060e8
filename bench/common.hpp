// What several benchmarks need alike: their figures, computed one way, and their
// scratch folders and files.
#pragma once
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/event_sink.hpp"
#include "support/npm_pins.hpp"

namespace bench_common {

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return ms(std::chrono::steady_clock::now() - t0);
}

// Milliseconds of one start of /bin/true and its wait, as a plain loop does
// it (-1 when it did not start): posix_spawn, whose vfork spares the copy of
// a large process's page tables that a fork would make.
inline double spawn_true_ms() {
  auto start = std::chrono::steady_clock::now();
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, arg0, nullptr, nullptr, argv, envp) != 0) return -1;
  ::waitpid(pid, nullptr, 0);
  return ms_since(start);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The value below which the fraction `q` of `v` lies (nearest rank); 0 when empty.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  auto k = std::min(v.size() - 1, std::size_t(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
  return v[k];
}

// The process's peak resident memory in KiB; -1 when /proc does not say.
inline long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// A figure of /proc/self/status in KiB ("VmRSS:", "VmHWM:", ...); 0 when absent.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string_view(key).size()));
  return 0;
}

// A figure of another process's /proc status in its own unit (kB or a count);
// -1 when absent.
inline long proc_status(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

// `text` as the whole of `path`, its folders made first.
inline void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Source-like text of at least `n` bytes, different for each seed.
inline std::string code_text(std::size_t n, unsigned seed) {
  std::string s;
  while (s.size() < n) s += "fn item_" + std::to_string(seed++) + "(x: u32) -> u32 { x * 2 + 1 } // \"quoted\"\n";
  return s;
}

// A folder of pinned npm packages (npm-worker, npm-mcp, ...), found as the tests find it.
inline std::filesystem::path npm_link(const char* name) { return testing_support::npm_pins(name); }

// The same-run baseline a benchmark compares against could not run: said in
// its output (the label and standard error), never dropped in silence.
inline void baseline_missing(benchmark::State& state, const std::string& why) {
  state.SetLabel("baseline missing: " + why);
  std::fprintf(stderr, "baseline missing: %s\n", why.c_str());
}

// A fresh folder under the temporary folder, removed with everything in it.
struct BenchDir {
  explicit BenchDir(const char* label = "orvane-bench") : BenchDir(std::filesystem::temp_directory_path(), label) {}
  // Under `parent` instead (made when missing).
  BenchDir(const std::filesystem::path& parent, const char* label) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    auto pattern = (parent / (std::string(label) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  std::filesystem::path path;
};

// Counts the event batches the application emits and their bytes.
class CountingTarget : public event_sink::EmitTarget {
 public:
  void emit(std::string_view, std::string_view payload) override {
    batches.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(payload.size(), std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> batches{0}, bytes{0};
};

}  // namespace bench_common
