/*
 * Keeps one process-wide active flag in step with the global Escape shortcut, and uses it to
 * decide whether a shortcut press is announced as an event.
 */
#include "computer_use/escape.hpp"

#include <atomic>

#include "core/event_sink.hpp"
#include "platform/global_shortcut.hpp"

namespace computer_use {

namespace {
std::atomic<bool> g_active{false};
}  // namespace

util::Status set_active(bool active) {
  g_active.store(active);
  auto escape = platform::shortcut::parse("Escape");
  if (!escape) return util::fail("parse Escape shortcut: " + escape.error());
  if (active) (void)platform::shortcut::register_shortcut(*escape);
  else (void)platform::shortcut::unregister_shortcut(*escape);
  return {};
}

void on_global_shortcut(event_sink::EventEmitter& emitter, bool pressed) {
  if (pressed && g_active.load()) emitter.emit("computeruse://escape", "null");
}

void deactivate() {
  // Cleared before the shortcut is released, so a press handled in between is no longer announced.
  g_active.store(false);
  if (auto escape = platform::shortcut::parse("Escape")) (void)platform::shortcut::unregister_shortcut(*escape);
}

bool active() { return g_active.load(); }

}  // namespace computer_use
