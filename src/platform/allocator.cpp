#include "platform/allocator.hpp"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer its own allocator serves every allocation; the C
// library's trim would walk arenas nothing allocates from, and has crashed the
// process doing so. The sanitizer's purge is the same request to its allocator.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace platform::allocator {

void return_free_memory() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#else
  (void)::malloc_trim(0);
#endif
}

void limit_arenas(unsigned arenas) {
#if !defined(__SANITIZE_ADDRESS__)
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(arenas > 0 ? arenas : 1));
#else
  (void)arenas;  // the sanitizer's allocator has no arenas of this kind
#endif
}

}  // namespace platform::allocator
