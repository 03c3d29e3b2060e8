// Computer use as the desktop sees it: while the front end marks it active,
// Escape anywhere on the desktop is grabbed and announced to the front end.
#pragma once
#include "util/result.hpp"

namespace event_sink { class EventEmitter; }

namespace computer_use {

// Stores the flag first, so it follows the call even when the shortcut fails.
// Only a shortcut that cannot be parsed fails; grab failures are ignored.
util::Status set_active(bool active);
// One shortcut event: a press while active emits "computeruse://escape" (null).
void on_global_shortcut(event_sink::EventEmitter& emitter, bool pressed);
// Clears the flag and lets Escape go; every failure ignored.
void deactivate();
bool active();

}  // namespace computer_use
