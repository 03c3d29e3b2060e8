// What several benchmarks need alike: their figures, computed one way, and their
// scratch folders and files.
#pragma once
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/event_sink.hpp"

namespace bench_common {

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return ms(std::chrono::steady_clock::now() - t0);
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

// A fresh folder under the temporary folder, removed with everything in it.
struct BenchDir {
  explicit BenchDir(const char* label = "orvane-bench") {
    auto pattern = (std::filesystem::temp_directory_path() / (std::string(label) + "-XXXXXX")).string();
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
