// Synthesised pointer and keyboard input. The interface lets the callers'
// tests stand in a device that fails where a real server would not.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/screen.hpp"
#include "util/result.hpp"

namespace platform::input {

// X button numbers: 1 to 3 the mouse buttons, 4 to 7 the wheels' notches.
enum Button : unsigned {
  kLeft = 1,
  kMiddle = 2,
  kRight = 3,
  kWheelUp = 4,
  kWheelDown = 5,
  kWheelLeft = 6,
  kWheelRight = 7,
};

// A key by its X keysym. `remap`: when no key of the keyboard map carries the
// keysym, it may be put on a spare keycode for the time of the call (a key of
// text); without it such a keysym fails (a modifier must be a real one).
struct Key {
  std::uint32_t keysym = 0;
  bool remap = false;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual util::Status move_to(std::int32_t x, std::int32_t y) = 0;
  virtual util::Status button(unsigned button, bool press) = 0;
  virtual util::Status key(const Key& key, bool press) = 0;
  // Every character pressed and released in order at the keyboard focus.
  virtual util::Status type(std::u32string_view text) = 0;
  virtual util::Result<screen::Point> pointer() = 0;
};

// The keysym that types a character: Latin-1 below U+0100, else the Unicode
// keysym range; line feed and carriage return are Return, tab is Tab.
std::uint32_t char_keysym(char32_t c);

// A device over XTest on the display named by `display` (DISPLAY when none).
// Whatever it puts on spare keycodes is taken off again before the call that
// needed it ends.
util::Result<std::unique_ptr<Device>> open_xtest(const std::optional<std::string>& display = std::nullopt);
// The same over a connection the caller has (a handle of its own: see
// x11::Connection::share), so that input and captures of one call go the same way.
util::Result<std::unique_ptr<Device>> open_xtest(x11::Connection conn);

}  // namespace platform::input
