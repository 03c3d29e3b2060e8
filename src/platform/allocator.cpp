#include "platform/allocator.hpp"

#include <malloc.h>

namespace platform::allocator {

void return_free_memory() { (void)::malloc_trim(0); }

}  // namespace platform::allocator
