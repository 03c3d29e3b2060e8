// Comparing secrets (tokens) without a timing that tells how much of a guess
// was right.
#pragma once
#include <string_view>

namespace util {

// True when both hold the same bytes. The time depends only on the lengths.
bool same_bytes_constant_time(std::string_view a, std::string_view b);

}  // namespace util
