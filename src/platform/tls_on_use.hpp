// libssl and libcrypto are loaded with their first call (tls_on_use.cpp). That
// call can come at any moment, also when the process has no descriptor left
// to open the files with, and it has no answer without them.
#pragma once
#include "util/result.hpp"

namespace platform::tls {

// Loads both libraries now, at a moment of the caller's choosing while
// descriptors are to spare, so that no later call has a file to open. A
// failure is not kept: the first call tries again.
util::Result<void> load_now();

}  // namespace platform::tls
