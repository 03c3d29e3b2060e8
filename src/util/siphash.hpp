// SipHash-1-3 (one compression round, three finalisation rounds) with a
// 128-bit key given as two 64-bit halves.
#pragma once
#include <cstdint>
#include <string_view>

namespace util {

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace util
