// A screenshot of a 3840x2160 display showing a screen of text made into the
// model's Base64 JPEG, with and without shared memory, the same beside the
// xwd pipeline, and 4096 Chinese characters typed into xterm, each under a
// private Xvfb. The cursor channel: POST /cursor on one
// keep-alive connection while the overlay is active (each request retargets a
// glide), and the CPU time of one glide across 3000 px with no frame slept.
#include <benchmark/benchmark.h>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cu_overlay/cu_overlay.hpp"
#include "core/dispatch_support.hpp"
#include "platform/windows.hpp"

#include "common.hpp"
#include "mcp_child.hpp"
#include "computer_use/capture.hpp"
#include "computer_use/input.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/xvfb.hpp"

namespace {

// An X bitmap of `w`x`h` laid out like a screen of text: a bar across the top,
// then lines 18 px apart of ragged length and indent whose 8x16 cells hold
// glyph-like dots, with a blank cell now and then for a space.
std::string text_screen_xbm(std::uint32_t w, std::uint32_t h) {
  // The fixed seed makes the same picture on every run, so times and JPEG sizes can be compared
  // between runs and between the two capture ways.
  std::mt19937 rng(11);
  // Rows are padded to whole bytes: 3840 pixels take 480 bytes, and 10 pixels would take 2.
  const std::uint32_t stride = (w + 7) / 8;
  std::vector<unsigned char> bits(std::size_t(stride) * h, 0);
  // An X bitmap keeps the leftmost pixel in the lowest bit: x = 10 sets bit 2 of the row's second
  // byte.
  auto set = [&](std::uint32_t x, std::uint32_t y) { bits[std::size_t(y) * stride + x / 8] |= 1u << (x % 8); };
  for (std::uint32_t y = 0; y < std::min<std::uint32_t>(28, h); ++y)
    for (std::uint32_t x = 0; x < w; ++x) set(x, y);
  const std::uint32_t cells = w / 8;
  // A line is drawn only when all its 16 rows fit. At a height of 2160 the last one starts at
  // 2128, since the next, at 2146, would end at 2162.
  for (std::uint32_t top = 40; top + 16 <= h; top += 18) {
    // The indent is 0 to 28 cells in steps of four, and the length runs from nothing to the full
    // width; the loop below cuts off what would pass the right edge.
    const std::uint32_t indent = (rng() % 8) * 4, length = rng() % (cells + 1);
    for (std::uint32_t c = indent; c < std::min(cells, indent + length); ++c) {
      if (rng() % 6 == 0) continue;
      // The dots stay in the middle 6 by 10 pixels of the cell, which leaves gaps between letters
      // and lines. About a third of them are set.
      for (std::uint32_t y = top + 3; y < top + 13; ++y)
        for (std::uint32_t x = c * 8 + 1; x < c * 8 + 7; ++x)
          if (rng() % 3 == 0) set(x, y);
    }
  }
  std::string out = fmt::format("#define screen_width {}\n#define screen_height {}\nstatic unsigned char screen_bits[] = {{\n",
                                w, h);
  // Each byte becomes five characters, such as `0x1f,`. A 3840x2160 screen has 1,036,800 bytes and
  // so about 5.2 million characters, reserved at once to spare the regrowth.
  out.reserve(out.size() + bits.size() * 5 + 4);
  for (auto byte : bits) out += fmt::format("0x{:02x},", byte);
  out += "};\n";
  return out;
}

// Puts that text screen on the root window of `display` (xsetroot, light on
// dark), so a capture has something to encode: a fresh Xvfb's root is black.
// Empty when done, else why not.
std::string put_text_screen(const std::string& display, std::uint32_t w, std::uint32_t h) {
  if (!platform::process::find_program("xsetroot")) return "xsetroot is not installed";
  // The folder is removed on return. That is late enough, because std::system waits for xsetroot
  // to end before the function goes on.
  bench_common::BenchDir dir("orvane-screen-content");
  const auto xbm = dir.path / "screen.xbm";
  bench_common::put(xbm, text_screen_xbm(w, h));
  const auto command =
      fmt::format("xsetroot -display {} -bitmap '{}' -fg '#d4d4d4' -bg '#1e1e1e'", display, xbm.string());
  if (std::system(command.c_str()) != 0) return "xsetroot could not set the root window's bitmap";
  return "";
}

// The library runs a single iteration; the samples come from the 50 captures inside it, and the
// medians are taken over those. The argument chooses whether shared memory is used.
void BM_CaptureToBase64Jpeg(benchmark::State& state) {
  const bool shm = state.range(0) != 0;
  testing_support::Xvfb x("3840x2160x24");
  if (x.display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  if (auto failed = put_text_screen(x.display(), 3840, 2160); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  // Opened once, outside the timed part, so the samples hold only capture and encoding.
  auto conn = platform::x11::open_display(x.display());
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  computer_use::DisplayInfo display{0, "", 0, 0, 3840, 2160, 1.0, true};
  std::vector<double> samples, capture_samples;
  std::size_t jpeg_bytes = 0;
  for (auto _ : state) {
    for (int run = 0; run < 50; ++run) {
      auto t0 = std::chrono::steady_clock::now();
      auto image = platform::screen::capture(*conn, {0, 0, 3840, 2160}, {.shared_memory = shm});
      if (!image) {
        // SkipWithError only marks the run as failed and does not leave the function, so the
        // return has to follow.
        state.SkipWithError(image.error().c_str());
        return;
      }
      // Both samples count from the same t0: this one stops after the capture, the one below after
      // the encoding, so the second includes the first.
      capture_samples.push_back(bench_common::ms_since(t0));
      auto shot = computer_use::encode_screenshot(display, *image);
      if (!shot) {
        state.SkipWithError(shot.error().c_str());
        return;
      }
      samples.push_back(bench_common::ms_since(t0));
      // Four Base64 characters stand for three bytes: 4000 characters count as 3000 bytes. Padding
      // can make the figure up to two bytes too high.
      jpeg_bytes = shot->base64.size() / 4 * 3;
    }
  }
  state.counters["median_ms"] = bench_common::median(samples);
  state.counters["capture_median_ms"] = bench_common::median(capture_samples);
  state.counters["jpeg_bytes"] = double(jpeg_bytes);
}
BENCHMARK(BM_CaptureToBase64Jpeg)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The capture tool of an X desktop doing the same work on the same screen:
// the root window dumped (xwd), made a PNM, scaled to the screenshot size
// with a triangle filter and encoded as JPEG at quality 78. Ours adds the
// Base64 text. Each side's median over 10 runs, side by side in one run.
void BM_ScreenshotBesideXwdPipeline(benchmark::State& state) {
  const auto w = std::uint32_t(state.range(0)), h = std::uint32_t(state.range(1));
  // Looked up beforehand so that a missing tool is named. A shell pipeline returns only the status
  // of its last command, which would not tell which tool was absent.
  for (const char* tool : {"xwd", "xwdtopnm", "pamscale", "cjpeg"})
    if (!platform::process::find_program(tool)) {
      state.SkipWithError((std::string(tool) + " is not installed").c_str());
      return;
    }
  testing_support::Xvfb x(fmt::format("{}x{}x24", w, h));
  if (x.display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  if (auto failed = put_text_screen(x.display(), w, h); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  bench_common::BenchDir dir("orvane-capture-bench");
  computer_use::DisplayInfo display{0, "", 0, 0, w, h, 1.0, true};
  // The size comes from the application's own rule, so the pipeline scales to the same target.
  const auto size = computer_use::screenshot_size(display);
  const std::string pipeline = fmt::format(
      "xwd -root -silent -display {} | xwdtopnm -quiet | pamscale -quiet -xsize={} -ysize={} -filter=triangle | "
      "cjpeg -quality 78 > '{}'",
      x.display(), size.width, size.height, (dir.path / "shot.jpg").string());
  std::vector<double> ours, theirs;
  std::size_t jpeg_bytes = 0;
  for (auto _ : state) {
    for (int run = 0; run < 10; ++run) {
      // The clock includes opening the display here, unlike in the benchmark above, because xwd
      // has to connect anew for each dump too.
      auto t0 = std::chrono::steady_clock::now();
      auto conn = platform::x11::open_display(x.display());
      if (!conn) {
        state.SkipWithError(conn.error().c_str());
        return;
      }
      auto image = platform::screen::capture(*conn, {0, 0, w, h});
      if (!image) {
        state.SkipWithError(image.error().c_str());
        return;
      }
      auto shot = computer_use::encode_screenshot(display, *image);
      if (!shot) {
        state.SkipWithError(shot.error().c_str());
        return;
      }
      ours.push_back(bench_common::ms_since(t0));
      jpeg_bytes = shot->base64.size() / 4 * 3;
      // The two sides take turns within each pass, so a slow spell of the machine tends to touch
      // both and not just one.
      t0 = std::chrono::steady_clock::now();
      if (std::system(pipeline.c_str()) != 0) {
        state.SkipWithError("the xwd pipeline failed");
        return;
      }
      theirs.push_back(bench_common::ms_since(t0));
    }
  }
  state.counters["ours_median_ms"] = bench_common::median(ours);
  state.counters["xwd_pipeline_median_ms"] = bench_common::median(theirs);
  // Below 1 means ours is faster: 50 ms against 200 ms gives 0.25.
  state.counters["ratio_to_xwd_pipeline"] = bench_common::median(ours) / bench_common::median(theirs);
  // What each side encoded: the sizes show both had the same content to work on.
  std::error_code ec;
  // Sizes of the last image of each side. The pipeline overwrites its file on every pass, and the
  // folder is still there because it outlives the loop.
  state.counters["jpeg_bytes"] = double(jpeg_bytes);
  state.counters["xwd_pipeline_jpeg_bytes"] = double(std::filesystem::file_size(dir.path / "shot.jpg", ec));
}
BENCHMARK(BM_ScreenshotBesideXwdPipeline)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Type4096ChineseIntoXterm(benchmark::State& state) {
  computer_use::DisplayLink link;
  auto xterm = platform::process::find_program("xterm");
  if (!xterm) {
    state.SkipWithError("xterm is not installed");
    return;
  }
  testing_support::Xvfb x("1280x800x24");
  bench_common::BenchDir dir("orvane-typing-bench");
  auto file = dir.path / "typed.txt";
  // Has to come before the child's environment is built and before the input connection is opened,
  // so that both find the private display.
  platform::env::set("DISPLAY", x.display());
  platform::process::SpawnOptions o;
  o.program = *xterm;
  // The shell receives the path as `$0`, so it needs no quoting inside the script. Without icanon,
  // characters reach cat before any line end, which the typed text does not contain. The file is
  // created only after stty has succeeded, so its appearance, awaited below, shows that the
  // terminal is ready.
  o.args = {"-u8", "-geometry", "80x24+0+0", "-e", "/bin/sh", "-c", "stty -icanon -echo && exec cat > \"$0\"",
            file.string()};
  auto env = platform::env::child_environment();
  // A UTF-8 locale, so that the typed characters can reach cat as UTF-8.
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
  // No window manager is started here, so the keys go to the window under the pointer, which was
  // just moved over the terminal. The pause gives that time to settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string text;
  // Encodes U+4E00 to U+5DFF by hand as three bytes each: U+4E00 becomes E4 B8 80. The 4096
  // characters make 12,288 bytes.
  for (char32_t c = 0x4e00; c < 0x4e00 + 4096; ++c) {
    text += char(0xe0 | (c >> 12));
    text += char(0x80 | ((c >> 6) & 0x3f));
    text += char(0x80 | (c & 0x3f));
  }
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto done = computer_use::type_unicode_text(link, text);
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
    // Covers the typing call alone; the arrival of the text is awaited afterwards, untimed.
    total = bench_common::ms_since(t0);
  }
  std::error_code ec;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The call may return before cat has written everything, so this polls until all bytes are
  // there, for at most 30 seconds. Text that falls short does not fail the run but shows as a
  // `bytes_arrived` below 12,288.
  while (std::filesystem::file_size(file, ec) < text.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  state.counters["total_ms"] = total;
  state.counters["bytes_arrived"] = double(std::filesystem::file_size(file, ec));
  platform::env::reset("DISPLAY");
}
BENCHMARK(BM_Type4096ChineseIntoXterm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the cursor channel ----


std::shared_ptr<dispatch_test::MemoryWindows> overlay_bench_channel() {
  // A function-local static is initialised once, so the channel is started on the first call and
  // later calls get the same windows, which live until the process exits.
  static std::shared_ptr<dispatch_test::MemoryWindows> windows = [] {
    auto w = std::make_shared<dispatch_test::MemoryWindows>();
    (void)cu_overlay::start_control_channel(w);
    return w;
  }();
  return windows;
}

// CPU time of the whole process: sleeping adds nothing, but work on other threads does.
double overlay_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_CursorPostsKeepAlive(benchmark::State& state) {
  overlay_bench_channel();
  auto url = cu_overlay::control_url();
  if (!url) {
    state.SkipWithError("the channel did not start");
    return;
  }
  // Takes the number behind the last colon. stoi stops at the first character that is no digit, so
  // `:4321/cursor` would give 4321.
  auto port = static_cast<std::uint16_t>(std::stoi(url->substr(url->rfind(':') + 1)));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  // Without TCP_NODELAY a small request could be held back until earlier data is acknowledged, and
  // that delay would end up in the samples.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto token = *cu_overlay::control_token();
  std::vector<double> samples;
  char buf[1024];
  int i = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int n = 0; n < 2000; ++n, ++i) {
      // The doubled braces are fmt's escape for single ones. x alternates between 100 and 1600, so
      // the first body is `{"x":100,"y":100}`.
      auto body = fmt::format(R"({{"x":{},"y":{}}})", 100 + (i % 2) * 1500, 100);
      auto req = fmt::format(
          "POST /cursor HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\n\r\n{}",
          token, body.size(), body);
      auto start = std::chrono::steady_clock::now();
      // MSG_NOSIGNAL turns a connection closed by the other side into an error return; a SIGPIPE
      // would end the whole benchmark process.
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) break;
      std::string got;
      // TCP keeps no message bounds, so the headers may come in several parts; reading goes on
      // until the blank line that ends them.
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, std::size_t(r));
      }
      samples.push_back(bench_common::ms_since(start));
    }
  }
  double seconds = bench_common::ms_since(t0) / 1000;
  ::close(fd);
  // Sorted for the percentile below, which is read by index: with 2000 samples it is number 1980,
  // counted from 0.
  std::sort(samples.begin(), samples.end());
  state.counters["requests_per_s"] = double(samples.size()) / seconds;
  state.counters["median_ms"] = bench_common::median(samples);
  state.counters["p99_ms"] = samples.empty() ? 0 : samples[samples.size() * 99 / 100];
}
BENCHMARK(BM_CursorPostsKeepAlive)->Iterations(1)->Unit(benchmark::kMillisecond);

// The glide's own work: every frame's step and the record's update, frames not slept.
void BM_GlideCpu3000(benchmark::State& state) {
  for (auto _ : state) {
    dispatch_test::MemoryWindows windows;
    platform::WindowSpec spec;
    spec.label = cu_overlay::kWindowLabel;
    (void)windows.create(spec);
    cu_overlay::Point at{0, 0}, target{3000, 0};
    int frames = 0;
    // Read after the window has been made, so only the glide's frames count.
    double c0 = overlay_cpu_seconds();
    // Each step starts from the point the last one returned, and the loop ends when glide_step has
    // no further point to give.
    while (auto next = cu_overlay::glide_step(at, target)) {
      at = *next;
      windows.update(cu_overlay::kWindowLabel, [&](platform::WindowState& w) {
        w.spec.x = at.x;
        w.spec.y = at.y;
      });
      ++frames;
    }
    state.counters["cpu_us"] = (overlay_cpu_seconds() - c0) * 1e6;
    state.counters["frames"] = frames;
  }
}
BENCHMARK(BM_GlideCpu3000)->Iterations(1)->Unit(benchmark::kMicrosecond);

// ---- the computer-use MCP server as an agent starts it, under a private Xvfb ----

struct CuServerBench {
  testing_support::Xvfb x{"1280x720x24"};
  bench_common::BenchDir home{"orvane-cu-mcp-bench"};
  // Declared after the display and the home folder and therefore destroyed before them, so the
  // server is gone before what it uses.
  std::optional<bench_common::McpBenchChild> server;
  // Raised before use, so the first request sent through `ask` carries 2.
  int id = 1;
  bool start() {
    if (x.display().empty()) return false;
    server.emplace(ORVANE_DESK_EXE, std::vector<std::string>{"--computer-use-mcp"},
                   platform::env::Environment{{"HOME", home.path.string()}, {"PATH", "/usr/bin:/bin"},
                                              {"DISPLAY", x.display()}});
    // The handshake must come before other requests, so it is done here, and the start counts as
    // good only when the answer names the expected server.
    return server->ok() && server->ask(bench_common::mcp_initialize_message()).find("pallix-computer") != std::string::npos;
  }
  // The answer's line to one request.
  std::string ask(const std::string& method, nlohmann::ordered_json params) {
    return server->ask({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", std::move(params)}});
  }
  std::string call(const std::string& tool, nlohmann::ordered_json arguments) {
    return ask("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
  }
};

// Timed calls of one tool, alternating between two points; the medians in ms.
std::vector<double> timed_calls(CuServerBench& b, const std::string& tool, int count, benchmark::State& state) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    // Alternates between (100, 100) and (1000, 500), both inside the 1280x720 screen, so each call
    // has a different point from the one before.
    auto answer = b.call(tool, {{"x", 100 + (i % 2) * 900}, {"y", 100 + (i % 2) * 400}});
    // The time is taken before the answer is searched, so the check is not part of the sample.
    ms.push_back(bench_common::ms_since(start));
    if (answer.find("\"result\"") == std::string::npos) {
      state.SkipWithError((tool + " failed: " + answer.substr(0, 200)).c_str());
      break;
    }
  }
  return ms;
}

void BM_CuMcpMouseMoveRoundTrip(benchmark::State& state) {
  CuServerBench b;
  if (!b.start()) return state.SkipWithError("the server did not start under Xvfb");
  // The single iteration makes 300 calls, and the median is over those.
  for (auto _ : state) state.counters["median_ms"] = bench_common::median(timed_calls(b, "mouse_move", 300, state));
}
BENCHMARK(BM_CuMcpMouseMoveRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// A click with its follow-up screenshot, less the 250 ms the server lets the screen settle.
void BM_CuMcpLeftClickBeyondSettle(benchmark::State& state) {
  CuServerBench b;
  if (!b.start()) return state.SkipWithError("the server did not start under Xvfb");
  // A median of 290 ms would be reported as 40.
  for (auto _ : state) state.counters["median_beyond_settle_ms"] = bench_common::median(timed_calls(b, "left_click", 20, state)) - 250;
}
BENCHMARK(BM_CuMcpLeftClickBeyondSettle)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CuMcpToolsListPerSecond(benchmark::State& state) {
  CuServerBench b;
  if (!b.start()) return state.SkipWithError("the server did not start under Xvfb");
  for (auto _ : state) {
    const int count = 2000;
    // The requests go out one after another, each waiting for its answer, so the rate is one of
    // full round trips: 2000 in 500 ms gives 4000 per second.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
      if (b.ask("tools/list", nlohmann::ordered_json::object()).find("\"sequence\"") == std::string::npos)
        return state.SkipWithError("tools/list failed");
    state.counters["lists_per_s"] = count / (bench_common::ms_since(start) / 1000);
  }
}
BENCHMARK(BM_CuMcpToolsListPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
