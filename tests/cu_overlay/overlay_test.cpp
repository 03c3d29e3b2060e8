// The cursor overlay's control channel in process, on the shell bridge's
// window registry, with the glide frames and the watchdog on a driven clock.
// The channel is once per process, so each scenario that needs a first start
// of its own runs in a child process.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/setup.hpp"
#include "computer_use/mcp_entry.hpp"
#include "core/state.hpp"
#include "cu_overlay/cu_overlay.hpp"
#include "platform/exit_signal.hpp"
#include "platform/windows.hpp"
#include "shell/shell.hpp"
#include "support/desk_bridge.hpp"
#include "support/raw_channel.hpp"

namespace {

using namespace std::chrono_literals;
using cu_overlay::Point;

// Frames pass at once, each recorded; a watchdog period passes only when the test releases it.
class OverlayDrivenClock {
 public:
  // Both callables capture this object, so it must outlive every thread that still uses the clock.
  cu_overlay::Clock clock() {
    return {[this] {
              std::lock_guard lock(mu_);
              return now_;
            },
            [this](std::chrono::nanoseconds d) { sleep(d); }};
  }
  // Called from inside the frame sleep, on whichever thread is sleeping, and read there without
  // the mutex; set it before the clock is handed over.
  std::function<void()> on_frame;
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Lets one watchdog period pass and waits until the check after it is done.
  void step_watchdog() {
    // The count is read before the release. The watchdog wakes, makes its check and sleeps again,
    // and only that new sleep raises entered_, so a higher count proves the check is over. This
    // holds only if the watchdog is already asleep, hence wait_first_check() before the first
    // step.
    std::unique_lock lock(mu_);
    int seen = entered_;
    ++released_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return entered_ > seen; });
  }
  void wait_first_check() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ > 0; });
  }

 private:
  void sleep(std::chrono::nanoseconds d) {
    // The duration alone tells the two sleepers apart: a frame period is a glide, any other length
    // is taken for the watchdog.
    if (d == cu_overlay::kFramePeriod) {
      advance(d);
      // advance() has let go of the mutex by now, so the hook may call code that reads this clock
      // without deadlock.
      if (on_frame) on_frame();
      return;
    }
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    // The exit ends the wait as it ends the real clock's sleep, so that the
    // watchdog's thread is joined at the end of the run.
    while (released_ <= taken_) {
      // Polled every 20 ms, so the exit is noticed without a notify on this condition variable.
      // Time does not advance on this path.
      if (platform::exit_signal::raised()) return;
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Releases are counted rather than flagged, so one given before the sleep begins is not lost,
    // and each lets exactly one period pass.
    ++taken_;
    now_ += d;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000h;
  // Guarded by mu_: watchdog sleeps begun, periods allowed by the test, and periods that have
  // passed.
  int entered_ = 0, released_ = 0, taken_ = 0;
};

struct ChannelReply {
  unsigned status = 0;
  std::string all;
};

// The request is written by hand so that a malformed authorization value reaches the channel byte
// for byte; nullopt leaves the header out altogether.
ChannelReply channel_post(std::uint16_t port, const std::string& path, const std::string& body,
           const std::optional<std::string>& authorization) {
  testing_support::RawChannel raw(port, 5s);
  std::string req = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n", path);
  if (authorization) req += "Authorization: " + *authorization + "\r\n";
  req += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
  raw.send_raw(req);
  ChannelReply r;
  r.status = raw.read_http_status(&r.all);
  return r;
}

std::uint16_t overlay_channel_port() {
  auto url = cu_overlay::control_url();
  EXPECT_TRUE(url);
  // The port is what follows the last colon, since the scheme has a colon of its own.
  return static_cast<std::uint16_t>(std::stoi(url->substr(url->rfind(':') + 1)));
}

std::optional<platform::WindowState> overlay_record(testing_support::DeskBridge& desk) {
  return desk.bridge().get(cu_overlay::kWindowLabel);
}

// Tries for about 5 s (500 times 10 ms) and then once more; the predicate can run many times, so
// it must not change anything.
template <class Pred>
bool overlay_eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The blank line that ends the headers must also end the whole reply, so a stray body fails even
// when the length header says 0.
bool empty_channel_body(const ChannelReply& r) { return r.all.ends_with("\r\n\r\n") && r.all.find("Content-Length: 0") != std::string::npos; }

TEST(CursorChannel, BearerBodiesGlideAndSilence) {
  testing_support::DeskBridge desk;
  // The watchdog waits in the clock until the process ends.
  auto& driven = *new OverlayDrivenClock;
  // Guards frames and frame_hook, which the glide's frames and the test body both touch.
  std::mutex frames_mu;
  std::vector<Point> frames;
  std::function<void()> frame_hook;
  driven.on_frame = [&] {
    auto st = overlay_record(desk);
    std::function<void()> hook;
    {
      std::lock_guard lock(frames_mu);
      if (st) frames.push_back({*st->spec.x, *st->spec.y});
      hook = frame_hook;
    }
    // Run from a copy after the lock is released, because the hook may call back into the overlay.
    if (hook) hook();
  };
  // Must come before the start: the watchdog's first sleep has to land in this clock, or
  // wait_first_check() would never return.
  cu_overlay::set_clock(driven.clock());
  ASSERT_TRUE(cu_overlay::start_control_channel(desk.state().windows));
  driven.wait_first_check();
  auto port = overlay_channel_port();
  auto token = *cu_overlay::control_token();
  ASSERT_EQ(token.size(), 36u);
  auto bearer = "Bearer " + token;

  {
    SCOPED_TRACE("refused bearers change nothing");
    // The match must be exact: no header, another token, a lower-case scheme, a doubled space, a
    // trailing space, a last character swapped for a non-ASCII one, and the scheme alone.
    const std::vector<std::optional<std::string>> refused = {
        std::nullopt,
        "Bearer 00000000-0000-4000-8000-000000000000",
        "bearer " + token,
        "Bearer  " + token,
        bearer + " ",
        "Bearer " + token.substr(0, 35) + "\xc3\xa9",
        "Bearer",
    };
    for (auto& auth : refused) {
      auto r = channel_post(port, "/cursor", R"({"x":10,"y":20})", auth);
      EXPECT_EQ(r.status, 401u) << auth.value_or("<none>");
      EXPECT_TRUE(empty_channel_body(r)) << r.all;
    }
    EXPECT_FALSE(overlay_record(desk));
    EXPECT_EQ(channel_post(port, "/elsewhere", "{}", bearer).status, 404u);
  }

  {
    SCOPED_TRACE("refused bodies");
    // In order: a missing member, a duplicate member, a number sent as a string, text that is not
    // JSON, an array one short, and a null.
    for (std::string body : {R"({"x":10})", R"({"x":1,"x":2,"y":3})", R"({"x":"10","y":20})", "not json", "[10]",
                             R"({"x":null,"y":2})"}) {
      auto r = channel_post(port, "/cursor", body, bearer);
      EXPECT_EQ(r.status, 400u) << body;
      EXPECT_TRUE(empty_channel_body(r)) << r.all;
    }
    EXPECT_FALSE(overlay_record(desk));
  }

  {
    SCOPED_TRACE("the first position creates the record, shown, without a glide frame");
    auto r = channel_post(port, "/cursor", R"({"x":10,"y":20})", bearer);
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(empty_channel_body(r)) << r.all;
    auto st = overlay_record(desk);
    ASSERT_TRUE(st);
    const auto& s = st->spec;
    EXPECT_EQ(s.url, "/cursor.html");
    EXPECT_EQ(s.width, 64);
    EXPECT_EQ(s.height, 64);
    EXPECT_FALSE(s.resizable);
    EXPECT_TRUE(s.transparent);
    EXPECT_FALSE(s.decorations);
    EXPECT_TRUE(s.always_on_top);
    EXPECT_TRUE(s.skip_taskbar);
    EXPECT_FALSE(s.shadow);
    EXPECT_TRUE(s.ignore_cursor_events);
    EXPECT_TRUE(s.visible);
    // The window's corner lies 22 left of and 17 above the position sent: 10 - 22 = -12 and 20 -
    // 17 = 3. Every position below is shifted the same way.
    EXPECT_EQ(*s.x, -12);
    EXPECT_EQ(*s.y, 3);
    std::lock_guard lock(frames_mu);
    EXPECT_TRUE(frames.empty());
  }

  {
    SCOPED_TRACE("array form and unknown members; session false hides, the next position shows at once");
    EXPECT_EQ(channel_post(port, "/session", R"({"active":false})", bearer).status, 200u);
    EXPECT_FALSE(overlay_record(desk)->spec.visible);
    // The window is hidden here, so it jumps from (-12, 3) to (100, 100); the empty frame list at
    // the end of the block confirms that no glide ran.
    EXPECT_EQ(channel_post(port, "/cursor", "[122,117]", bearer).status, 200u);
    auto st = overlay_record(desk);
    EXPECT_TRUE(st->spec.visible);
    EXPECT_EQ(*st->spec.x, 100);
    EXPECT_EQ(*st->spec.y, 100);
    EXPECT_EQ(channel_post(port, "/session", "[false]", bearer).status, 200u);
    EXPECT_FALSE(overlay_record(desk)->spec.visible);
    EXPECT_EQ(channel_post(port, "/session", R"({"active":true})", bearer).status, 200u);
    EXPECT_FALSE(overlay_record(desk)->spec.visible);  // true waits for a position
    // The unknown z is ignored. This also leaves the window at (0, 0), where the glide of the next
    // block starts.
    EXPECT_EQ(channel_post(port, "/cursor", R"({"x":22,"y":17,"z":5})", bearer).status, 200u);
    EXPECT_EQ(*overlay_record(desk)->spec.x, 0);
    std::lock_guard lock(frames_mu);
    EXPECT_TRUE(frames.empty());
  }

  {
    SCOPED_TRACE("a glide over 3000 px");
    EXPECT_EQ(channel_post(port, "/cursor", R"({"x":3022,"y":17})", bearer).status, 200u);
    ASSERT_TRUE(overlay_eventually([&] { return *overlay_record(desk)->spec.x == 3000; }));
    std::lock_guard lock(frames_mu);
    // 33 frames bring the distance to about 980, and the fixed step of 33.3 needs 30 more, so
    // about 63 are expected.
    ASSERT_GT(frames.size(), 60u);
    double x = 0;
    std::size_t far_frames = 0;
    for (auto& f : frames) {
      double d = 3000 - x;
      // Far away a frame covers a thirtieth of what is left: 100 from 3000, then 96.7 from 2900.
      // Under 1000 the step is a fixed 33.3, cut to the remaining distance. The two rules meet at
      // 1000, where both give 33.3.
      double expected = d >= 1000 ? x + d / 30 : x + std::min(d, 2000.0 / 60);
      ASSERT_NEAR(f.x, expected, 1e-9) << "from " << x;
      EXPECT_EQ(f.y, 0);
      if (d >= 1000) ++far_frames;
      x = f.x;
    }
    EXPECT_EQ(frames.back().x, 3000);  // lands exactly
    EXPECT_EQ(far_frames, 33u);        // 3000 * (29/30)^n falls under 1000 after 33 frames
    frames.clear();
  }

  {
    SCOPED_TRACE("a retarget goes on from the current position; the old glide stops");
    {
      std::lock_guard lock(frames_mu);
      frame_hook = [&, fired = false]() mutable {
        // Acts at the fifth recorded frame, so the new target arrives at a known point in the
        // middle of the glide.
        if (fired || frames.size() != 5) return;
        fired = true;
        cu_overlay::move_cursor_overlay(3022, 3017);  // target (3000, 3000)
      };
    }
    // Sends the window back from (3000, 0) towards (0, 0), a path on which y stays 0.
    EXPECT_EQ(channel_post(port, "/cursor", R"({"x":22,"y":17})", bearer).status, 200u);
    ASSERT_TRUE(overlay_eventually([&] {
      auto st = overlay_record(desk);
      // x is already 3000 when the glide begins, so it is y that proves the arrival at the new
      // target.
      return *st->spec.x == 3000 && *st->spec.y == 3000;
    }));
    std::lock_guard lock(frames_mu);
    frame_hook = nullptr;
    ASSERT_GT(frames.size(), 6u);
    // frames[4] is where the window stood at the retarget; the next frame must be one step from
    // there towards the new target.
    auto next = cu_overlay::glide_step(frames[4], {3000, 3000});
    ASSERT_TRUE(next);
    EXPECT_NEAR(frames[5].x, next->x, 1e-9);
    EXPECT_NEAR(frames[5].y, next->y, 1e-9);
    for (std::size_t i = 5; i < frames.size(); ++i) EXPECT_GT(frames[i].y, 0) << i;  // none toward the old target
    frames.clear();
  }

  {
    SCOPED_TRACE("silence hides 30 to 35 s after the last position; a position at 29 s keeps it");
    // Hiding first makes the next position a jump. A glide would advance the driven clock with
    // each frame and upset the count of seconds.
    EXPECT_EQ(channel_post(port, "/session", R"({"active":false})", bearer).status, 200u);
    EXPECT_EQ(channel_post(port, "/cursor", R"({"x":522,"y":517})", bearer).status, 200u);
    // Each step is 5 s. The sixth check falls at exactly 30 s and must still leave the window
    // shown; the seventh, at 35 s, hides it.
    for (int i = 1; i <= 6; ++i) {
      driven.step_watchdog();
      EXPECT_TRUE(overlay_record(desk)->spec.visible) << i * 5 << " s";
    }
    driven.step_watchdog();
    EXPECT_FALSE(overlay_record(desk)->spec.visible) << "35 s";

    EXPECT_EQ(channel_post(port, "/cursor", R"({"x":522,"y":517})", bearer).status, 200u);
    driven.advance(29s);
    // The same point: no glide frame moves the clock.
    EXPECT_EQ(channel_post(port, "/cursor", R"({"x":522,"y":517})", bearer).status, 200u);
    // The first check here comes 34 s after the earlier position, so the window stays only because
    // the one at 29 s began the count anew.
    for (int i = 1; i <= 6; ++i) {
      driven.step_watchdog();
      EXPECT_TRUE(overlay_record(desk)->spec.visible) << 29 + i * 5 << " s";
    }
    driven.step_watchdog();
    EXPECT_FALSE(overlay_record(desk)->spec.visible);
  }

  {
    SCOPED_TRACE("a destroy, then a position, re-creates the record");
    cu_overlay::destroy_cursor_overlay();
    EXPECT_FALSE(overlay_record(desk));
    EXPECT_EQ(channel_post(port, "/cursor", R"({"x":42,"y":37})", bearer).status, 200u);
    auto st = overlay_record(desk);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->spec.visible);
    EXPECT_EQ(*st->spec.x, 20);
    EXPECT_EQ(*st->spec.y, 20);
  }

  {
    SCOPED_TRACE("the entries carry the channel");
    auto entry = computer_use::computer_server_entry();
    ASSERT_TRUE(entry);
    // Order matters to the checks below: the address first, then the token. The same entry has no
    // variables at all when the channel failed to start.
    ASSERT_EQ(entry->env.size(), 2u);
    EXPECT_EQ(entry->env[0].first, "PALLIX_CU_CONTROL");
    EXPECT_EQ(entry->env[0].second, *cu_overlay::control_url());
    EXPECT_EQ(entry->env[1].first, "PALLIX_CU_TOKEN");
    EXPECT_EQ(entry->env[1].second, token);
  }
  std::lock_guard lock(frames_mu);
  // The hook refers to locals of this test, while the clock lives on with the watchdog.
  driven.on_frame = nullptr;
}

// The test mode and a failed bind each need the first start of a process.
TEST(CursorChannelDeathTest, TestModeAndBindFailure) {
  // This style runs the test binary again for each child instead of going on from a fork, so
  // neither child inherits a channel already started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without a window registry the channel still answers 200 and only logs. Exit code 2 means no
  // start, 3 a wrong status; stderr is flushed by hand because _Exit need not do it.
  EXPECT_EXIT(
      {
        if (!cu_overlay::start_control_channel(nullptr)) std::_Exit(2);
        auto r = channel_post(overlay_channel_port(), "/cursor", R"({"x":1,"y":2})", "Bearer " + *cu_overlay::control_token());
        std::fflush(stderr);
        std::_Exit(r.status == 200 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "\\[cu-overlay\\] overlay has no app handle \\(test mode\\)\n");
  // A failed bind is logged, not fatal: the server entry still exists but carries no variables,
  // and neither address nor token is available.
  EXPECT_EXIT(
      {
        cu_overlay::detail::set_bind_failure("Address already in use (os error 98)");
        lib::start_cursor_overlay(nullptr);
        std::fflush(stderr);
        auto entry = computer_use::computer_server_entry();
        std::_Exit(entry && entry->env.empty() && !cu_overlay::control_url() && !cu_overlay::control_token() ? 0 : 3);
      },
      testing::ExitedWithCode(0),
      "\\[cu-overlay\\] init failed \\(overlay disabled\\): bind cursor control channel: Address already in use "
      "\\(os error 98\\)\n");
}

}  // namespace
