// The application's exit as the platform layer sees it: raised once when the
// application begins to end, never lowered. Waits below the runtime (children,
// network exchanges) watch it so that no pool thread outlives the exit's join.
#pragma once

namespace platform::exit_signal {

// Idempotent; safe from any thread.
void raise();
bool raised();
// A descriptor that polls readable once the signal is raised, for waits that
// poll other descriptors too. Never closed.
int fd();

}  // namespace platform::exit_signal
