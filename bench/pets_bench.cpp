// Pet packages and the pet overlay: pet_get_package on a 2 MB and a 60 MB
// sheet (how long it holds the main thread, and the memory it peaks at, beside
// base64 on the same file), pet_list over 200 packages (beside cat reading the
// same manifests), and the follow task's processor time over 10 s with the
// window shown and the pointer still.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common.hpp"
#include "core/event_sink.hpp"
#include "core/dispatch_support.hpp"
#include "pet_overlay/overlay.hpp"
#include "pets/pets.hpp"
#include "pets/sheet_fixtures.hpp"
#include "platform/env.hpp"
#include "platform/input.hpp"
#include "platform/windows.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;

// Builds the packages the benchmarks share: two real sheets under pets, and 200 tiny packages
// under many. They are kept apart so that the listing finds exactly 200. The fixed seed gives the
// same noise, and so the same files, in every run.
struct PetsFixture {
  bench_common::BenchDir dir{"orvane-pets-bench"};
  fs::path pets = dir.path / "pets";
  PetsFixture() {
    std::mt19937 rng(7);
    // Noise in the first rows of cells: about 2 MB of PNG; the whole picture with
    // a padding chunk: about 60 MB.
    pet_fixtures::Picture small;
    // Noise hardly compresses, so the share of noisy bytes sets the size of the PNG. The | 1 makes
    // every byte odd, so none is zero.
    for (std::size_t i = 0; i < small.rgba.size() / 7; ++i) small.rgba[i] = std::uint8_t(rng() | 1);
    pet_fixtures::Picture large;
    for (auto& b : large.rgba) b = std::uint8_t(rng() | 1);
    auto small_png = pet_fixtures::encode_png(small);
    auto large_png = pet_fixtures::encode_png(large);
    // Encoded a second time because the padding depends on the first result: a picture of
    // 45,000,000 bytes would get 15,000,000 more. The subtraction is unsigned, so the unpadded
    // picture must stay below 60,000,000 bytes.
    large_png = pet_fixtures::encode_png(large, true, 60'000'000 - large_png.size());
    pet_fixtures::write_package(pets / "small", "small", "sheet.png", &small_png);
    pet_fixtures::write_package(pets / "large", "large", "sheet.png", &large_png);
    // The sheet is a single byte and not a picture, which keeps the 200 packages cheap to write.
    std::string tiny = "x";
    for (int i = 0; i < 200; ++i) {
      auto id = fmt::format("pet-{:03}", i);
      pet_fixtures::write_package(dir.path / "many" / id, id, "sheet.png", &tiny);
    }
  }
};

// Built on the first call and then shared, so the costly encoding happens once per process, and
// not at all if no benchmark asks for it.
PetsFixture& pets_fixture() {
  static PetsFixture f;
  return f;
}

// Peak resident memory from now on: /proc's high-water mark, reset first.
void pet_reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Returns the best of three runs in milliseconds, shell start-up included, or -1 as soon as one
// run fails. Callers test for a value above 0 before dividing by it.
double pet_tool_ms(const std::string& command) {
  double best = 1e12;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    best = std::min(best, bench_common::ms_since(t0));
  }
  return best;
}

void pet_get_package_bench(benchmark::State& state, const char* id) {
  // Must come before the memory readings: building the fixture here keeps its large buffers out of
  // the measured peak.
  auto& f = pets_fixture();
  auto sheet = f.pets / id / "sheet.png";
  std::vector<double> times;
  long before = bench_common::status_kib("VmRSS:");
  pet_reset_peak();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto got = pets::get_pet_package(f.pets, id);
    // Taken before `got` is destroyed, so freeing the package is not counted. One package is held
    // at a time, because `got` ends with each pass.
    times.push_back(bench_common::ms_since(t0));
    if (!got) state.SkipWithError(got.error().c_str());
    benchmark::DoNotOptimize(got);
  }
  double ours = bench_common::median(times);
  // -w0 turns off line wrapping, so the tool writes one unbroken line.
  double base64 = pet_tool_ms(fmt::format("base64 -w0 '{}' > /dev/null", sheet.string()));
  state.counters["sheet_MB"] = double(fs::file_size(sheet)) / 1e6;
  state.counters["main_thread_ms"] = ours;
  // The peak since the reset less the resident size before it. The values are in KiB: a rise of
  // 81,920 shows as 80 MiB. base64 runs in a process of its own and does not add to it.
  state.counters["peak_over_rss_MiB"] = double(bench_common::status_kib("VmHWM:") - before) / 1024;
  state.counters["base64_ms"] = base64;
  state.counters["ratio_vs_base64"] = base64 > 0 ? ours / base64 : 0;
}
void BM_PetGetPackage2MB(benchmark::State& state) { pet_get_package_bench(state, "small"); }
void BM_PetGetPackage60MB(benchmark::State& state) { pet_get_package_bench(state, "large"); }
BENCHMARK(BM_PetGetPackage2MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PetGetPackage60MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PetList200(benchmark::State& state) {
  auto& f = pets_fixture();
  auto many = f.dir.path / "many";
  std::vector<double> times;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto listed = pets::list_pets(many);
    times.push_back(bench_common::ms_since(t0));
    if (listed.size() != 200) state.SkipWithError("not every package listed");
  }
  double ours = bench_common::median(times);
  // The wildcard stands outside the quotes, so the shell expands it while the folder's path stays
  // protected.
  double cat = pet_tool_ms(fmt::format("cat '{}'/*/pet.json > /dev/null", many.string()));
  state.counters["list_ms"] = ours;
  state.counters["cat_ms"] = cat;
  state.counters["ratio_vs_cat"] = cat > 0 ? ours / cat : 0;
}
BENCHMARK(BM_PetList200)->Unit(benchmark::kMillisecond)->Iterations(20);

// User and system time of all threads in the process, in milliseconds. One second and 500,000
// microseconds give 1,500.
double pet_process_cpu_ms() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

void BM_PetFollowTaskIdlePointer(benchmark::State& state) {
  testing_support::Xvfb xvfb("1280x800x24");
  if (xvfb.display().empty()) return state.SkipWithError("Xvfb did not start");
  // The display variable must be in place before the overlay starts, so that it works on the
  // virtual screen.
  platform::env::set("DISPLAY", xvfb.display());
  bench_common::BenchDir home{"orvane-pet-follow-bench"};
  fs::create_directories(home.path / "pets" / "cat");
  std::ofstream(home.path / "settings.json") << R"({"petId":"cat","petEnabled":true,"petPosition":{"x":400,"y":300}})";
  auto device = platform::input::open_xtest(xvfb.display());
  // Moved once and then left alone, so the pointer is still during the measurement. Without a
  // device this step is skipped.
  if (device) (void)(*device)->move_to(450, 350);
  auto events = std::make_shared<bench_common::CountingTarget>();
  pet_overlay::start_pet_overlay({std::make_shared<dispatch_test::MemoryWindows>(), events, home.path / "settings.json"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first ticks settle the state
  for (auto _ : state) {
    std::uint64_t sent = events->batches.load();
    double cpu0 = pet_process_cpu_ms();
    // Sleeping costs this thread almost nothing, so the processor time gained is that of the other
    // threads.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double cpu = pet_process_cpu_ms() - cpu0;
    state.counters["cpu_ms_per_10s"] = cpu;
    // 10e3 is the window in milliseconds: 50 ms of processor time is 0.5 percent of one core.
    state.counters["cpu_percent"] = cpu / 10e3 * 100;
    state.counters["events_sent"] = double(events->batches.load() - sent);
  }
  (void)pet_overlay::set_pet_visible(false);
  // Runs before the locals go out of scope, so the overlay is reset while its display and settings
  // folder still exist.
  pet_overlay::detail::reset_for_tests();
}
BENCHMARK(BM_PetFollowTaskIdlePointer)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
