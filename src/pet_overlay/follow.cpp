// The pointer-follow task: every 16 ms it reads the overlay's geometry and
// the pointer, turns the pet toward the pointer while it is near, and lets
// the window take mouse input only while the pointer is over the sprite.
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "pet_overlay/overlay.hpp"
#include "platform/screen.hpp"
#include "platform/thread.hpp"
#include "platform/windows.hpp"
#include "platform/x11.hpp"
#include "util/diag.hpp"

namespace pet_overlay {

namespace {

// Runs one background thread that keeps the pet's pointer-related state current. On each tick
// follow_cursor gathers window geometry and the pointer, follow_tick computes the new fields
// without touching the system, and follow_cursor then applies click-through, stores the fields and
// emits the state if they changed. The shared pet state is guarded by its mutex, which is taken
// twice per tick and never held during window calls or the emit. ensure_follow_task starts the
// thread.
std::once_flag g_follow_once;
std::atomic<bool> g_pointer_warned{false};

// These waits come on top of the regular tick sleep, so a missing or hidden window is checked far
// less often than a visible one.
constexpr std::chrono::seconds kNoWindowWait{1};
constexpr std::chrono::milliseconds kHiddenWait{500};
// The least time between two attempts to reach the display.
constexpr std::chrono::seconds kReconnectWait{1};

void warn_pointer_unavailable(const std::string& reason) {
  // exchange returns the previous value, so only the first failure is logged; otherwise a lasting
  // failure would log on every tick.
  if (g_pointer_warned.exchange(true)) return;
  diag::warn(diag::Component::pet_overlay,
             "cursor position unavailable on this platform; pet overlay stays click-through ({})", reason);
}

// The pointer through one connection kept across ticks, opened again (at most
// once a second) after the server went away or could not be reached.
class PointerSource {
 public:
  util::Result<platform::screen::Point> read(SteadyTime now) {
    if (conn_ && conn_->lost()) conn_.reset();
    if (!conn_) {
      // Within the wait, the last error is repeated without contacting the display.
      if (last_attempt_ && now - *last_attempt_ < kReconnectWait) return util::fail(last_error_);
      last_attempt_ = now;
      auto opened = platform::x11::open_display();
      if (!opened) {
        last_error_ = opened.error();
        return util::fail(last_error_);
      }
      conn_.emplace(std::move(*opened));
    }
    auto point = platform::screen::pointer_position(*conn_);
    if (!point) {
      last_error_ = point.error();
      // A failed query on a live connection keeps the connection. After a loss the wait is counted
      // from now: had the connection been opened a minute ago, the next tick would otherwise
      // reconnect at once.
      if (conn_->lost()) {
        conn_.reset();
        last_attempt_ = now;
      }
    }
    return point;
  }

 private:
  std::optional<platform::x11::Connection> conn_;
  std::optional<SteadyTime> last_attempt_;
  std::string last_error_;
};

void follow_cursor() {
  SteadyTime deadline = std::chrono::steady_clock::now();
  PointerSource pointer;
  // The exit ends it between ticks.
  for (;;) {
    // Sleeping at the top means that every continue below still waits a tick, so no failure path
    // can spin.
    if (!platform::sleep_unless_exiting(kTickPeriod)) return;
    auto app = overlay_app();
    std::optional<platform::WindowState> window;
    if (app) window = app->windows->get(kWindowLabel);
    if (!window) {
      if (!platform::sleep_unless_exiting(kNoWindowWait)) return;
      continue;
    }
    if (!window->spec.visible) {
      if (!platform::sleep_unless_exiting(kHiddenWait)) return;
      continue;
    }
    auto& windows = *app->windows;
    auto position = windows.outer_position(kWindowLabel);
    auto size = windows.outer_size(kWindowLabel);
    if (!position || !size) continue;
    double scale = windows.scale_factor(kWindowLabel).value_or(1.0);
    auto now = std::chrono::steady_clock::now();
    auto at = pointer.read(now);
    if (!at) {
      warn_pointer_unavailable(at.error());
      continue;
    }
    PointerFields stored;
    {
      // Only a snapshot is taken under the lock, leaving the window calls below free to take their
      // time.
      std::lock_guard lock(pet_state().mutex);
      const auto& s = pet_state().state;
      stored = {s.look_direction, s.cursor_nearby, s.cursor_over};
    }
    auto out = follow_tick({double(position->x), double(position->y), double(size->width), double(size->height), scale,
                            double(at->x), double(at->y), now, deadline, stored});
    deadline = out.look_deadline;
    auto fields = out.fields;
    if (out.click_through) {
      if (auto set = set_click_through(windows, *out.click_through); !set) {
        diag::error(diag::Component::pet_overlay, "update click-through failed: {}", set.error());
        // Putting the old value back makes the next tick see the same difference and ask for the
        // change again.
        fields.cursor_over = stored.cursor_over;  // tried again on the next tick
      }
    }
    PetRuntimeState copy;
    bool changed;
    {
      std::lock_guard lock(pet_state().mutex);
      auto& s = pet_state().state;
      // Compared with the state as it is now, not with the earlier snapshot, since the lock was
      // released in between.
      changed = PointerFields{s.look_direction, s.cursor_nearby, s.cursor_over} != fields;
      s.look_direction = fields.look_direction;
      s.cursor_nearby = fields.cursor_nearby;
      s.cursor_over = fields.cursor_over;
      copy = s;
    }
    if (changed && app->events) app->events->emit("pet://state", to_json(copy).dump());
  }
}

}  // namespace

// Wraps a sector number onto 0 to 15: 16 becomes 0, and -4 becomes 12 because masking the two's
// complement value gives the remainder. NaN gives 0, and huge values are clamped first because
// converting them to an integer directly would be undefined.
std::uint8_t look_direction_of(double sectors) {
  double r = std::round(sectors);
  std::int32_t n;
  if (std::isnan(r))
    n = 0;
  else if (r >= double(std::numeric_limits<std::int32_t>::max()))
    n = std::numeric_limits<std::int32_t>::max();
  else if (r <= double(std::numeric_limits<std::int32_t>::min()))
    n = std::numeric_limits<std::int32_t>::min();
  else
    n = std::int32_t(r);
  return std::uint8_t(std::uint32_t(n) & 15u);
}

TickOutput follow_tick(const TickInput& in) {
  // A zero, negative or non-finite scale would spoil every division below, so it is treated as 1.
  double sf = std::isfinite(in.scale_factor) && in.scale_factor > 0 ? in.scale_factor : 1.0;
  double left = in.window_x / sf, top = in.window_y / sf;
  double w = in.window_width / sf, h = in.window_height / sf;
  double px = in.pointer_x / sf, py = in.pointer_y / sf;
  // The box stretches with the window's width but starts a fixed 64 units below its top. A window
  // 840 by 600 pixels at scale 2 is 420 by 300 units, which gives a box 192 wide and 236 high, 114
  // from the left.
  double box_left = left + 114 * w / 420, box_top = top + 64;
  double box_w = 192 * w / 420, box_h = h - 64;
  double dx = px - (box_left + box_w / 2), dy = py - (box_top + box_h / 2);
  // Screen y grows downward, so negating dy makes up sector 0 and counts clockwise: right is 4,
  // down is 8, and left comes out as -4, which wraps to 12.
  std::uint8_t direction = look_direction_of(std::atan2(dx, -dy) / (2 * M_PI) * 16);
  double distance = std::hypot(dx, dy);
  // Measured from the box's centre: for a box 192 by 236, the radius is 118 + 220 = 338.
  double near_radius = 0.5 * std::max(box_w, box_h) + 220;
  bool over = px >= box_left && px < box_left + box_w && py >= box_top && py < box_top + box_h;
  bool nearby = distance <= near_radius;

  TickOutput out;
  bool reached = in.now >= in.look_deadline;
  // The deadline moves on even when the pointer is far away, so the direction changes at most once
  // per kLookHold. Between deadlines, or out of range, the stored direction stays.
  out.look_deadline = reached ? in.now + kLookHold : in.look_deadline;
  // Set only when the pointer crosses the box's edge, so the window is not updated on every tick.
  if (over != in.stored.cursor_over) out.click_through = !over;
  out.fields = in.stored;
  out.fields.cursor_nearby = nearby;
  out.fields.cursor_over = over;
  if (nearby && reached) out.fields.look_direction = direction;
  out.send = out.fields != in.stored;
  return out;
}

// Can be called repeatedly and from several threads; only one call starts the task.
void ensure_follow_task() {
  std::call_once(g_follow_once, [] { (void)runtime::spawn_thread("pet-follow", follow_cursor); });
}

}  // namespace pet_overlay
