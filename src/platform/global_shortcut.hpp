// System-wide keyboard shortcuts on X11: a key grabbed on every screen's root
// window, so that its presses reach this process wherever the focus is and no
// other program sees them while the grab holds.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace platform::shortcut {

struct Shortcut {
  unsigned long keysym = 0;
  std::string text;
  friend bool operator==(const Shortcut& a, const Shortcut& b) { return a.keysym == b.keysym; }
};

// A key name without modifiers ("Escape"); an unknown name fails.
util::Result<Shortcut> parse(std::string_view text);

enum class KeyState { Pressed, Released };
using Handler = std::function<void(const Shortcut&, KeyState)>;

// The one handler of every shortcut's events, run on the facility's thread.
void set_handler(Handler handler);

// Grabs the key with no modifier and with each combination of the lock
// modifiers (Caps, Num, Scroll), so a lit lock key does not hide a press.
// A grab another client holds fails. Registering twice is one registration.
util::Status register_shortcut(const Shortcut& shortcut);
util::Status unregister_shortcut(const Shortcut& shortcut);

}  // namespace platform::shortcut
