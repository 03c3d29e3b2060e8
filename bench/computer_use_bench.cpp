// A screenshot of a 3840x2160 display made into the model's Base64 JPEG, with
// and without shared memory, and 4096 Chinese characters typed into xterm,
// each under a private Xvfb.
#include <benchmark/benchmark.h>

#include <thread>

#include "common.hpp"
#include "computer_use/capture.hpp"
#include "computer_use/input.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/xvfb.hpp"

namespace {

void BM_CaptureToBase64Jpeg(benchmark::State& state) {
  const bool shm = state.range(0) != 0;
  testing_support::Xvfb x("3840x2160x24");
  if (x.display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  auto conn = platform::x11::open_display(x.display());
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  // The server's root weave, not one flat colour, gives the JPEG work to do.
  computer_use::DisplayInfo display{0, "", 0, 0, 3840, 2160, 1.0, true};
  std::vector<double> samples, capture_samples;
  std::size_t jpeg_bytes = 0;
  for (auto _ : state) {
    for (int run = 0; run < 50; ++run) {
      auto t0 = std::chrono::steady_clock::now();
      auto image = platform::screen::capture(*conn, {0, 0, 3840, 2160}, {.shared_memory = shm});
      if (!image) {
        state.SkipWithError(image.error().c_str());
        return;
      }
      capture_samples.push_back(bench_common::ms_since(t0));
      auto shot = computer_use::encode_screenshot(display, *image);
      if (!shot) {
        state.SkipWithError(shot.error().c_str());
        return;
      }
      samples.push_back(bench_common::ms_since(t0));
      jpeg_bytes = shot->base64.size() / 4 * 3;
    }
  }
  state.counters["median_ms"] = bench_common::median(samples);
  state.counters["capture_median_ms"] = bench_common::median(capture_samples);
  state.counters["jpeg_bytes"] = double(jpeg_bytes);
}
BENCHMARK(BM_CaptureToBase64Jpeg)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Type4096ChineseIntoXterm(benchmark::State& state) {
  auto xterm = platform::process::find_program("xterm");
  if (!xterm) {
    state.SkipWithError("xterm is not installed");
    return;
  }
  testing_support::Xvfb x("1280x800x24");
  bench_common::BenchDir dir("orvane-typing-bench");
  auto file = dir.path / "typed.txt";
  platform::env::set("DISPLAY", x.display());
  platform::process::SpawnOptions o;
  o.program = *xterm;
  o.args = {"-u8", "-geometry", "80x24+0+0", "-e", "/bin/sh", "-c", "stty -icanon -echo && exec cat > \"$0\"",
            file.string()};
  auto env = platform::env::child_environment();
  env["LC_ALL"] = "C.UTF-8";
  o.env = env;
  auto group = platform::process::KillGroup::create().value();
  o.group = group;
  auto child = platform::process::spawn(o);
  if (!child) {
    state.SkipWithError(child.error().c_str());
    return;
  }
  (void)group->add(*child);
  while (!std::filesystem::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (void)platform::input::open_xtest().value()->move_to(100, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string text;
  for (char32_t c = 0x4e00; c < 0x4e00 + 4096; ++c) {
    text += char(0xe0 | (c >> 12));
    text += char(0x80 | ((c >> 6) & 0x3f));
    text += char(0x80 | (c & 0x3f));
  }
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto done = computer_use::type_unicode_text(text);
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
    total = bench_common::ms_since(t0);
  }
  std::error_code ec;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::file_size(file, ec) < text.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  state.counters["total_ms"] = total;
  state.counters["bytes_arrived"] = double(std::filesystem::file_size(file, ec));
  platform::env::reset("DISPLAY");
}
BENCHMARK(BM_Type4096ChineseIntoXterm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
