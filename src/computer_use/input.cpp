/*
 * Turns the tools' requests into pointer, wheel and key events on a device opened through the
 * display link. Pointer operations resolve the display, map screenshot pixels to a desktop point,
 * tell the cursor overlay, then move the device. Presses go through a HeldInput, which must be
 * declared after the device it refers to, so that it is destroyed first and can still send its
 * releases. Typed text skips HeldInput and goes to the device in one call. Nothing is kept from
 * one operation to the next, and a failure comes back as text that starts with the stage that
 * failed.
 */
#include "computer_use/input.hpp"

#include <X11/keysym.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "computer_use/cursor_posts.hpp"
#include "util/ascii.hpp"
#include "util/lowercase.hpp"
#include "util/pieces.hpp"
#include "util/utf8.hpp"

namespace computer_use {

namespace {

// Counted in decoded code points, not bytes: 4096 characters of three bytes each, 12288 bytes in
// all, still pass.
constexpr std::size_t kMaxTypedChars = 4096;
constexpr std::int32_t kMaxNotches = 20;
// With the pause below, a full drag lasts at least 16 × 8 = 128 ms.
constexpr std::int32_t kDragSteps = 16;
constexpr std::chrono::milliseconds kDragStepPause{8};

using platform::input::Key;

// The range is checked before the cast because converting a double outside the int32 range is
// undefined behaviour. 2.5 gives 3, -2.5 gives -3, and 1e12 gives 2147483647.
std::int32_t round_saturated(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Adds in 64 bits, where two int32 values cannot overflow, and clamps afterwards: 2147483647 + 1
// stays 2147483647 instead of wrapping to a negative coordinate.
std::int32_t add_saturated(std::int32_t a, std::int32_t b) {
  std::int64_t s = std::int64_t(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(s, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

// Everything an operation pressed and has not released yet. Whatever path the
// operation leaves by, what is still down goes up, the latest first, so that
// no key or button stays held on the user's real keyboard and mouse.
class HeldInput {
 public:
  explicit HeldInput(InputDevice& device) : device_(device) {}
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;
  // The results are dropped, since a destructor has no way to report them, and one failed release
  // does not keep the others from being sent.
  ~HeldInput() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (void)send(*it, false);
  }

  // Noted before it is sent: a press that reports a failure may still have
  // gone down.
  util::Status press_button(unsigned button) { return press({true, button, {}}); }
  util::Status release_button(unsigned button) { return release({true, button, {}}); }
  util::Status press_key(const Key& key) { return press({false, 0, key}); }
  util::Status release_key(const Key& key) { return release({false, 0, key}); }

 private:
  struct Input {
    bool is_button = false;
    unsigned button = 0;
    Key key;
    // Keys match by keysym alone. The field the other kind uses keeps its default, so a button
    // never matches a key.
    bool same(const Input& o) const {
      return is_button == o.is_button && button == o.button && key.keysym == o.key.keysym;
    }
  };
  util::Status send(const Input& input, bool press) {
    return input.is_button ? device_.button(input.button, press) : device_.key(input.key, press);
  }
  util::Status press(const Input& input) {
    held_.push_back(input);
    return send(input, true);
  }
  // Takes the entry off the list before sending, so the destructor does not send the same release
  // again. The search runs from the newest entry, which is the one dropped when the same input was
  // pressed twice. An input that is not listed is still sent as a release.
  util::Status release(const Input& input) {
    auto it = std::find_if(held_.rbegin(), held_.rend(), [&](const Input& h) { return h.same(input); });
    // A reverse iterator's base() points one element further on, so the step by one is needed to
    // erase the element found and not its neighbour.
    if (it != held_.rend()) held_.erase(std::next(it).base());
    return send(input, false);
  }
  InputDevice& device_;
  std::vector<Input> held_;
};

// Adds the prefix only when the link's error does not have it yet, so the reader never sees it
// twice.
util::Result<std::unique_ptr<InputDevice>> open_device(DisplayLink& link) {
  auto device = link.open_device();
  if (!device) return util::fail(device.error().starts_with("init input driver: ")
                                     ? device.error()
                                     : fmt::format("init input driver: {}", device.error()));
  return device;
}

// The pointer's place told to the overlay before keyboard input; nothing here
// may stop the input itself.
void post_pointer(InputDevice* device) {
  if (!device) return;
  if (auto at = device->pointer()) post_cursor(at->x, at->y);
}

// When the press fails, TRY leaves before the release. The button is still listed in `held`, whose
// destructor then lets it go.
util::Status click(HeldInput& held, unsigned button) {
  TRY(held.press_button(button));
  return held.release_button(button);
}

unsigned x_button(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return platform::input::kLeft;
    case MouseButton::Middle: return platform::input::kMiddle;
    case MouseButton::Right: return platform::input::kRight;
  }
  // Reached only by a value outside the enumerators; it falls back to the left button.
  return platform::input::kLeft;
}

// Compares against lowercase names, so callers lower the text first. The aliases of one modifier
// share a single keysym, the left-hand key.
std::optional<std::uint32_t> modifier_keysym(const std::string& lower) {
  if (lower == "cmd" || lower == "command" || lower == "meta" || lower == "super" || lower == "win") return XK_Super_L;
  if (lower == "ctrl" || lower == "control") return XK_Control_L;
  if (lower == "alt" || lower == "option") return XK_Alt_L;
  if (lower == "shift") return XK_Shift_L;
  return std::nullopt;
}

// Tries the named keys, then the modifiers, then f1 to f12, and last a single character. The order
// matters: a modifier may stand as the final key, so the chord "shift" presses Shift alone, and
// the function key test needs two or three bytes, so a plain "f" passes on to the character case.
std::optional<Key> chord_key(const std::string& piece) {
  std::string lower = util::ascii_lower(piece);
  struct Named {
    const char* name;
    std::uint32_t keysym;
  };
  static constexpr Named kNamed[] = {
      {"enter", XK_Return},   {"return", XK_Return},     {"tab", XK_Tab},         {"esc", XK_Escape},
      {"escape", XK_Escape},  {"backspace", XK_BackSpace}, {"delete", XK_Delete}, {"del", XK_Delete},
      {"space", XK_space},    {"up", XK_Up},             {"down", XK_Down},       {"left", XK_Left},
      {"right", XK_Right},    {"home", XK_Home},         {"end", XK_End},         {"pageup", XK_Prior},
      {"pagedown", XK_Next},  {"capslock", XK_Caps_Lock},
  };
  for (auto& n : kNamed)
    if (lower == n.name) return Key{n.keysym, false};
  if (auto m = modifier_keysym(lower)) return Key{*m, false};
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < lower.size(); ++i) {
      if (lower[i] < '0' || lower[i] > '9') return std::nullopt;
      n = n * 10 + (lower[i] - '0');
    }
    // "f12" gives n = 12 and XK_F1 + 11. "f0", "f05" and "f13" are refused, the first two by the
    // leading zero.
    if (lower[1] != '0' && n >= 1 && n <= 12) return Key{std::uint32_t(XK_F1 + n - 1), false};
    return std::nullopt;
  }
  // Exactly one code point is accepted, so a longer word that matched nothing above is an unknown
  // key.
  std::u32string chars;
  if (!util::decode_utf8(piece, chars) || chars.size() != 1) return std::nullopt;
  auto folded = util::fold_chars(piece);
  // The first folded character decides the keysym; the character as given is used only when
  // folding yields nothing.
  return Key{platform::input::char_keysym(folded.empty() ? chars[0] : folded[0]), true};
}

// Moves the pointer, its failure worded as every tool words it.
util::Status move_device(InputDevice& device, std::int32_t x, std::int32_t y) {
  if (auto moved = device.move_to(x, y); !moved) return util::fail(fmt::format("move mouse: {}", moved.error()));
  return {};
}

}  // namespace

// A display 2560 wide at x = 100, with a 1280 wide screenshot and scale 2, maps pixel 640 to 640 ×
// 2560 / 1280 / 2 = 640, plus 100 = 740. A screenshot side of 0 counts as 1 to avoid a division by
// zero.
platform::screen::Point map_point(const DisplayInfo& display, double x, double y) {
  auto size = screenshot_size(display);
  double tw = size.width ? size.width : 1, th = size.height ? size.height : 1;
  double s = display.scale > 0 ? display.scale : 1;
  return {add_saturated(display.x, round_saturated(x * double(display.width) / tw / s)),
          add_saturated(display.y, round_saturated(y * double(display.height) / th / s))};
}

util::Result<platform::screen::Point> to_screen_point(DisplayLink& link, double x, double y,
                                                      std::optional<std::uint32_t> display_id) {
  auto display = TRY(resolve_display(link, display_id));
  auto point = map_point(display, x, y);
  // Posted before the caller moves the device, so the overlay gets the target even when that move
  // then fails.
  post_cursor(point.x, point.y);
  return point;
}

util::Result<std::string> click_at(DisplayLink& link, MouseButton button, const std::string& button_name,
                                   std::optional<double> x, std::optional<double> y,
                                   std::optional<std::uint32_t> display_id, std::uint32_t count) {
  auto device = TRY(open_device(link));
  // Both coordinates are needed to move; with one or none the click lands where the pointer
  // already is.
  if (x && y) {
    auto point = TRY(to_screen_point(link, *x, *y, display_id));
    TRY(move_device(*device, point.x, point.y));
  }
  HeldInput held(*device);
  // A double click is count 2: two press and release pairs with no pause added between them. The
  // first failure ends the loop.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (auto clicked = click(held, x_button(button)); !clicked)
      return util::fail(fmt::format("click: {}", clicked.error()));
  }
  return fmt::format("{} click \u00d7{} done.", button_name, count);
}

util::Result<std::string> move_pointer(DisplayLink& link, double x, double y, std::optional<std::uint32_t> display_id) {
  // The point is resolved first, so an unknown display fails before a device is opened.
  auto point = TRY(to_screen_point(link, x, y, display_id));
  auto device = TRY(open_device(link));
  TRY(move_device(*device, point.x, point.y));
  return fmt::format("Mouse moved to ({}, {}).", point.x, point.y);
}

util::Result<std::string> drag_pointer(DisplayLink& link, double from_x, double from_y, double to_x, double to_y,
                                       std::optional<std::uint32_t> display_id) {
  // Both ends are resolved before the button goes down, so a display that cannot be resolved never
  // leaves a drag half done.
  auto start = TRY(to_screen_point(link, from_x, from_y, display_id));
  auto end = TRY(to_screen_point(link, to_x, to_y, display_id));
  auto device = TRY(open_device(link));
  TRY(move_device(*device, start.x, start.y));
  HeldInput held(*device);
  if (auto pressed = held.press_button(platform::input::kLeft); !pressed)
    return util::fail(fmt::format("press button: {}", pressed.error()));
  // The difference of two int32 values can need 33 bits, so it is taken in 64, which also leaves
  // room for the multiplication by the step number.
  const std::int64_t dx = std::int64_t(end.x) - start.x, dy = std::int64_t(end.y) - start.y;
  for (std::int32_t i = 1; i <= kDragSteps; ++i) {
    // Multiplying before dividing keeps the rounding from adding up. From 100 to 150, step 1 gives
    // 100 + 50 / 16 = 103, step 8 gives 125 and step 16 lands exactly on 150.
    auto px = static_cast<std::int32_t>(start.x + i * dx / kDragSteps);
    auto py = static_cast<std::int32_t>(start.y + i * dy / kDragSteps);
    if (auto moved = device->move_to(px, py); !moved) {
      // A drag that stopped short did not do what was asked: the button goes
      // up where the pointer is, and the caller learns why.
      (void)held.release_button(platform::input::kLeft);
      return util::fail(fmt::format("move mouse: {}", moved.error()));
    }
    // Also runs after the last step, so the pointer rests at the end point before the button is
    // released.
    std::this_thread::sleep_for(kDragStepPause);
  }
  if (auto released = held.release_button(platform::input::kLeft); !released)
    return util::fail(fmt::format("release button: {}", released.error()));
  return fmt::format("Dragged from ({}, {}) to ({}, {}).", start.x, start.y, end.x, end.y);
}

util::Result<std::string> scroll_wheel(DisplayLink& link, std::optional<double> x, std::optional<double> y,
                                       std::int32_t delta_x, std::int32_t delta_y,
                                       std::optional<std::uint32_t> display_id) {
  auto device = TRY(open_device(link));
  if (x && y) {
    auto point = TRY(to_screen_point(link, *x, *y, display_id));
    TRY(move_device(*device, point.x, point.y));
  }
  HeldInput held(*device);
  auto turn = [&](std::int32_t delta, unsigned positive, unsigned negative) -> util::Status {
    // Clamped before std::abs, which is undefined for the lowest int32. A delta of 35 becomes 20
    // clicks of the positive button, -3 becomes 3 of the negative one, and 0 sends nothing.
    std::int32_t notches = std::clamp(delta, -kMaxNotches, kMaxNotches);
    unsigned button = notches > 0 ? positive : negative;
    for (std::int32_t i = 0; i < std::abs(notches); ++i) {
      if (auto clicked = click(held, button); !clicked) return util::fail(fmt::format("scroll: {}", clicked.error()));
    }
    return {};
  };
  // The vertical axis goes first; if it fails, the horizontal one is not tried.
  TRY(turn(delta_y, platform::input::kWheelDown, platform::input::kWheelUp));
  TRY(turn(delta_x, platform::input::kWheelRight, platform::input::kWheelLeft));
  return fmt::format("Scrolled by ({}, {}).", delta_x, delta_y);
}

// Opens the device first only to post the pointer's place, which therefore happens even for text
// that is refused. A failure to open is held back until the text has been checked, so a problem
// with the text is reported first.
util::Result<std::string> type_unicode_text(DisplayLink& link, const std::string& text) {
  auto device = link.open_device();
  post_pointer(device ? device->get() : nullptr);
  std::u32string chars;
  if (!util::decode_utf8(text, chars)) return util::fail("type text: the text is not valid UTF-8");
  if (chars.size() > kMaxTypedChars)
    return util::fail(
        fmt::format("text too long (max {} chars); split it into multiple type calls", kMaxTypedChars));
  // A second attempt, through the helper that words the error. If it succeeds, typing goes on as
  // usual.
  if (!device) device = open_device(link);
  if (!device) return std::unexpected(device.error());
  if (auto typed = (*device)->type(chars); !typed) return util::fail(fmt::format("type text: {}", typed.error()));
  return fmt::format("Typed {} chars.", chars.size());
}

// Reads the whole chord before pressing anything, so an unknown name leaves the keyboard
// untouched. "ctrl+shift+t" presses Control, Shift and t, then releases t, Shift and Control.
util::Result<std::string> press_chord(DisplayLink& link, const std::string& chord) {
  auto device = link.open_device();
  post_pointer(device ? device->get() : nullptr);
  auto pieces = util::trimmed_pieces(chord, "+");
  if (pieces.empty()) return util::fail("empty key chord");
  std::vector<Key> modifiers;
  // Each piece but the last must be a modifier; the last is read by chord_key below.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::string lower = util::ascii_lower(pieces[i]);
    auto m = modifier_keysym(lower);
    if (!m) return util::fail(fmt::format("'{}' is not a modifier; only cmd/ctrl/alt/shift", lower));
    modifiers.push_back(Key{*m, false});
  }
  auto key = chord_key(pieces.back());
  if (!key) return util::fail(fmt::format("unknown key '{}'", pieces.back()));
  if (!device) device = open_device(link);
  if (!device) return std::unexpected(device.error());
  HeldInput held(**device);
  for (auto& m : modifiers) {
    // On this return the destructor of `held` releases the modifiers already down, along with the
    // one that failed.
    if (auto pressed = held.press_key(m); !pressed)
      return util::fail(fmt::format("press modifier: {}", pressed.error()));
  }
  util::Status clicked = held.press_key(*key);
  // Skipped when the press failed; the key then stays listed in `held` and goes up when that is
  // destroyed.
  if (clicked) clicked = held.release_key(*key);
  // The modifiers go up before the key's error is looked at, and their own failures are ignored,
  // so the answer depends on the key alone.
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) (void)held.release_key(*it);
  if (!clicked) return util::fail(fmt::format("press key: {}", clicked.error()));
  return fmt::format("Pressed {}.", chord);
}

}  // namespace computer_use
