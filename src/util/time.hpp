#pragma once
#include <cstdint>

namespace util {
// Milliseconds since the Unix epoch, the one timestamp every stored row uses.
std::int64_t now_ms();
}  // namespace util
