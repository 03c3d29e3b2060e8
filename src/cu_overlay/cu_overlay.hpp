// The cursor overlay: a small always-on-top window that shows where a
// computer-use server acts, moved by that server through a loopback HTTP
// channel behind a bearer token. The MCP entries read the channel's address
// and token here; both are none while the channel does not run.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace platform { class Windows; }

namespace cu_overlay {

inline constexpr const char* kWindowLabel = "cu-cursor";
// The page's pointer tip lies at this point of the window.
inline constexpr double kTipX = 22, kTipY = 17;
inline constexpr std::chrono::nanoseconds kFramePeriod{16'666'667};
inline constexpr std::chrono::seconds kWatchdogPeriod{5};
inline constexpr std::chrono::seconds kSilenceLimit{30};

// Starts the channel once; later calls keep the first registry and channel.
// A null registry is the test mode: positions are refused with a log line.
// The channel is bound (its address and token known) before this returns;
// its threads (the server, the glide and the watchdog) start `threads_after`
// later, meanwhile connections wait in the listening queue and positions
// posted wait for the glide.
util::Status start_control_channel(std::shared_ptr<platform::Windows> windows,
                                   std::chrono::nanoseconds threads_after = {});

std::optional<std::string> control_url();
std::optional<std::string> control_token();

void move_cursor_overlay(double x, double y);
void hide_cursor_overlay();
void destroy_cursor_overlay();

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// One frame of the glide: the next position, or none when the target is
// less than a pixel away (the caller then lands on the target).
std::optional<Point> glide_step(Point current, Point target);

// The time seam of the glide frames and the watchdog; tests drive it.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};
// Takes effect for the tasks started after it; set it before the channel starts.
void set_clock(Clock clock);

namespace detail {
// Test seam: the bind step fails with this reason instead of binding.
void set_bind_failure(std::optional<std::string> reason);
}  // namespace detail

}  // namespace cu_overlay
