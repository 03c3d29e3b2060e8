// The input tools' driver: the model's screenshot pixels mapped to the
// desktop, then pointer, wheel and keyboard input, each operation answering
// the short text the model reads.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "computer_use/capture.hpp"
#include "computer_use/display_link.hpp"
#include "platform/input.hpp"
#include "util/result.hpp"

namespace computer_use {

enum class MouseButton { Left, Middle, Right };

// The desktop point the screenshot pixel (x, y) of `display` shows: scaled by
// the display's size over its screenshot size and by its scale (1 when it is
// not above 0), rounded half away from zero, saturated, NaN taken as 0.
platform::screen::Point map_point(const DisplayInfo& display, double x, double y);
// map_point on the display with `display_id` (else the primary), told to the cursor overlay.
util::Result<platform::screen::Point> to_screen_point(DisplayLink& link, double x, double y,
                                                      std::optional<std::uint32_t> display_id);

// Each operation opens its own device through the link and drops it at its end.
util::Result<std::string> click_at(DisplayLink& link, MouseButton button, const std::string& button_name,
                                   std::optional<double> x, std::optional<double> y,
                                   std::optional<std::uint32_t> display_id, std::uint32_t count);
util::Result<std::string> move_pointer(DisplayLink& link, double x, double y, std::optional<std::uint32_t> display_id);
util::Result<std::string> drag_pointer(DisplayLink& link, double from_x, double from_y, double to_x, double to_y,
                                       std::optional<std::uint32_t> display_id);
// A positive delta_y scrolls the content down (the wheel turned toward the
// user), a positive delta_x to the right; at most 20 notches an axis.
util::Result<std::string> scroll_wheel(DisplayLink& link, std::optional<double> x, std::optional<double> y,
                                       std::int32_t delta_x, std::int32_t delta_y,
                                       std::optional<std::uint32_t> display_id);
util::Result<std::string> type_unicode_text(DisplayLink& link, const std::string& text);
util::Result<std::string> press_chord(DisplayLink& link, const std::string& chord);

}  // namespace computer_use
