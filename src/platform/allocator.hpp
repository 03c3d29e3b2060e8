// The C library's allocator, where the program's own use of memory needs a
// word with it.
#pragma once

namespace platform::allocator {

// Hands back to the system the whole pages that the allocator holds free, in
// every thread's arena and not only at their ends. A thread's arena keeps what
// a large piece of work freed there, however little it holds afterwards, until
// the same thread frees more at its very top. Costs little when little is free.
void return_free_memory();

}  // namespace platform::allocator
