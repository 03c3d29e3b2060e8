/*
 * Works out window and monitor geometry on top of get, update, frame_extent and list_monitors.
 * Getters fetch a window's state by label through found and turn its fractional figures into whole
 * numbers; setters write into the state through update. A label that is not known comes back as an
 * error, not as zeros.
 */
#include "platform/windows.hpp"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

util::Result<WindowState> found(const Windows& windows, std::string_view label) {
  auto state = windows.get(label);
  if (!state) return util::fail("window not found");
  return std::move(*state);
}

std::uint32_t pixels(double value) {
  // Written as a negation so that NaN, which fails every comparison, gives 0 along with negative
  // values.
  if (!(value > 0)) return 0;
  return static_cast<std::uint32_t>(std::min(std::llround(value), static_cast<long long>(UINT32_MAX)));
}

std::int32_t coordinate(std::optional<double> value) {
  // An unset position reads as 0. Negative values are kept, as a monitor may lie left of or above
  // the origin.
  if (!value || !std::isfinite(*value)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::llround(*value), static_cast<long long>(INT32_MIN),
                                              static_cast<long long>(INT32_MAX)));
}

}  // namespace

// Falls back to the first monitor when none is marked, and to null for an empty list. The pointer
// refers into the caller's vector.
const Monitor* primary_of(const std::vector<Monitor>& monitors) {
  for (auto& m : monitors)
    if (m.primary.value_or(false)) return &m;
  return monitors.empty() ? nullptr : &monitors.front();
}

const Monitor* monitor_at(const std::vector<Monitor>& monitors, double x, double y) {
  for (auto& m : monitors) {
    const double left = m.x.value_or(0), top = m.y.value_or(0);
    // Right and bottom edges are exclusive: with monitors 1920 wide side by side, x = 1920 belongs
    // to the second alone.
    if (x >= left && y >= top && x < left + m.width.value_or(0) && y < top + m.height.value_or(0)) return &m;
  }
  return nullptr;
}

std::pair<double, double> default_position(const WindowSpec& spec, const std::vector<Monitor>& monitors) {
  const Monitor* m = primary_of(monitors);
  if (!m) return {0, 0};
  // Dividing by the scale brings the monitor's figures to the units of spec. A 3840 by 2160
  // monitor at scale 2 counts as 1920 by 1080, so an 800 by 600 window lands at (560, 240).
  const double scale = m->scale_factor && *m->scale_factor > 0 ? *m->scale_factor : 1.0;
  const double left = m->x.value_or(0) / scale, top = m->y.value_or(0) / scale;
  const double width = m->width.value_or(0) / scale, height = m->height.value_or(0) / scale;
  return {left + (width - spec.width) / 2, top + (height - spec.height) / 2};
}

util::Result<WindowPosition> Windows::outer_position(std::string_view label) const {
  auto state = TRY(found(*this, label));
  return WindowPosition{coordinate(state.spec.x), coordinate(state.spec.y)};
}

util::Result<WindowSize> Windows::inner_size(std::string_view label) const {
  auto state = TRY(found(*this, label));
  return WindowSize{pixels(state.spec.width), pixels(state.spec.height)};
}

util::Result<WindowSize> Windows::outer_size(std::string_view label) const {
  auto inner = TRY(inner_size(label));
  // The extent is added once to each dimension, so it must cover both opposite edges together.
  const std::uint32_t frame = frame_extent();
  return WindowSize{inner.width + frame, inner.height + frame};
}

util::Status Windows::set_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  if (!update(label, [&](WindowState& w) {
        w.spec.width = width;
        w.spec.height = height;
      }))
    return util::fail("window not found");
  return {};
}

util::Status Windows::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
  if (!update(label, [&](WindowState& w) {
        w.spec.x = x;
        w.spec.y = y;
      }))
    return util::fail("window not found");
  return {};
}

util::Result<double> Windows::scale_factor(std::string_view label) const {
  (void)TRY(found(*this, label));
  return 1.0;
}

std::vector<Monitor> Windows::monitors() const {
  // A connection the server refused is tried again by the opening itself.
  auto listed = list_monitors();
  // A failed listing looks like having no monitors; default_position then answers (0, 0).
  if (!listed) return {};
  return std::move(*listed);
}

}  // namespace platform
