// The C library's allocator, where the program's own use of memory needs a
// word with it.
#pragma once

namespace platform::allocator {

// Hands back to the system the whole pages that the allocator holds free:
// inside every thread's arena, and at the end of the main one. A thread's
// arena keeps what a large piece of work freed there, however little it holds
// afterwards, until the same thread frees more at its very top. Costs little
// when little is free.
void return_free_memory();

// At most `arenas` arenas, however many threads allocate. The request above
// leaves the free run at the end of every arena but the main one: it keeps
// what the arena's last large piece of work touched there, and each arena a
// burst of threads made adds such a run for as long as the process lives.
// One arena a core keeps threads from waiting on one another's arena.
void limit_arenas(unsigned arenas);

}  // namespace platform::allocator
