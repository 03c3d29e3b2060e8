/*
 * Reads the system wall clock, which can step backwards when adjusted.
 */
#include "util/time.hpp"

#include <chrono>

namespace util {
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace util
